// The "ws" transport's server: upgrade requests to the configured path
// (early data by path or header) become WebSocket streams for the handler.
#pragma once

#include "core/option/v2ray_transport.h"
#include "core/transport/v2ray/http1/server.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray::websocket {

// Must be owned by a shared_ptr when Serve is called, because Serve uses shared_from_this. The
// settings are written in the constructor and just read afterwards.
class Server final : public ServerTransport, public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayWebsocketOptions& options,
         tls::TLSServerConfigPtr tls, std::shared_ptr<adapter::UpstreamHandler> handler);

  Error Close() override { return http_->Close(); }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  network::Task<Error> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) override;
  network::Task<Error> ServePacket(std::shared_ptr<network::UdpPacketConn>) override;

 private:
  network::Task<void> ServeHTTP(Context ctx, const http1::RequestHead& request, http1::Exchange& exchange);
  network::Task<void> Invalid(const Context& ctx, http1::Exchange& exchange, int status, const Error& err);

  adapter::LoggerPtr logger_;
  std::shared_ptr<adapter::UpstreamHandler> handler_;
  // Begins with '/', whatever the option held.
  std::string path_;
  // If this is not zero and no header name is set, early data may follow path_ in the request
  // target.
  uint32_t max_early_data_;
  // If set, early data is read from this header and the request path must equal path_.
  std::string early_data_header_name_;
  // Created last in the constructor, since its callback reaches the other fields through this.
  std::unique_ptr<http1::Server> http_;
};

Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayWebsocketOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler);

}  // namespace quorlane::v2ray::websocket
