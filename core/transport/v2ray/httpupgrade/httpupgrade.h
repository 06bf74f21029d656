// The "httpupgrade" transport: one HTTP/1.1 upgrade request per stream,
// after whose 101 reply the connection carries the stream unframed.
#pragma once

#include "core/option/v2ray_transport.h"
#include "core/transport/v2ray/http1/server.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray::httpupgrade {

class Client final : public ClientTransport {
 public:
  Client(network::DialerPtr dialer, network::Socksaddr server, std::string request)
      : dialer_(std::move(dialer)), server_(server), request_(std::move(request)) {}
  Error Close() override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx) override;

 private:
  network::DialerPtr dialer_;
  network::Socksaddr server_;
  std::string request_;  // the same for every stream
};

// The request a client sends: line, Host, User-Agent, then the other
// headers sorted by name (names as configured) with the upgrade pair.
std::string UpgradeRequest(std::string_view path, std::string_view host, const option::HeaderMap& headers);
// Whether a reply accepts the upgrade; the error names its status.
Error CheckUpgradeReply(const http1::ResponseHead& reply);

class Server final : public ServerTransport, public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayHTTPUpgradeOptions& options,
         tls::TLSServerConfigPtr tls, std::shared_ptr<adapter::UpstreamHandler> handler);
  Error Close() override { return http_->Close(); }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  network::Task<Error> Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) override;
  network::Task<Error> ServePacket(std::shared_ptr<network::UdpPacketConn>) override;

 private:
  network::Task<void> ServeHTTP(Context ctx, const http1::RequestHead& request, http1::Exchange& exchange);

  adapter::LoggerPtr logger_;
  std::shared_ptr<adapter::UpstreamHandler> handler_;
  std::string host_;
  std::string path_;
  std::unique_ptr<http1::Server> http_;
};

Result<ClientTransportPtr> NewClient(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayHTTPUpgradeOptions& options, tls::TLSClientConfigPtr tls);
Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayHTTPUpgradeOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler);

}  // namespace quorlane::v2ray::httpupgrade
