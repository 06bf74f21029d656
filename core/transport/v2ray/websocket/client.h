// The "ws" transport's client: one WebSocket connection per stream, its
// handshake at dial time or, with early data, at the first write.
#pragma once

#include "core/option/v2ray_transport.h"
#include "core/transport/v2ray/http1/head.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray::websocket {

class Client final : public ClientTransport, public std::enable_shared_from_this<Client> {
 public:
  struct Settings {
    network::DialerPtr dialer;  // TLS included when configured
    network::Socksaddr server;
    std::string path;  // escaped, with its leading "/"
    std::string host;  // of the Host line
    http1::HeaderList headers;  // canonical names, no Host
    uint32_t max_early_data = 0;
    std::string early_data_header_name;  // canonical; empty: early data rides on the path
  };
  explicit Client(Settings settings) : s_(std::move(settings)) {}

  Error Close() override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx) override;

  // The first write's handshake of an early connection.
  network::Task<Result<network::ConnPtr>> DialEarly(Context ctx, std::span<const std::byte> early);
  uint32_t MaxEarlyData() const { return s_.max_early_data; }

 private:
  network::Task<Result<network::ConnPtr>> Handshake(Context ctx, std::string target, http1::HeaderList headers);
  Settings s_;
};

Result<ClientTransportPtr> NewClient(const Context& ctx, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayWebsocketOptions& options, tls::TLSClientConfigPtr tls);

}  // namespace quorlane::v2ray::websocket
