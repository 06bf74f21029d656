// The VMess inbound: serves VMess clients over TLS, plain TCP or a V2Ray
// transport, with the AEAD header and, for users with alter IDs, the
// legacy one, and routes the streams and UDP flows they ask for.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/option/vmess.h"
#include "core/protocol/vmess/wire/server.h"
#include "core/transport/listener/transport_inbound.h"

namespace quorlane::vmess {

class Inbound final : public listener::TransportInbound {
 public:
  // `router` is the inbound's own wrapper, closed with it. `protect`:
  // refuse a first read shorter than any request (plain TCP and TLS).
  Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, std::vector<option::VMessUser> users,
          UnixClock clock, bool protect);

  void SetIoPool(network::IoPool* pool) { pool_ = pool; }
  using ListeningInbound::Listen;

 private:
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  // The legacy auth table's refresh, then the sockets or the transport.
  Error StartListening() override;

  // Reads the request and routes it: `handed_on` tells whether it got that
  // far, and the result is then how the routed stream ended; otherwise it
  // is the refusal.
  network::Task<Error> Handshake(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata, bool& handed_on);
  // The user's name, or its number when the name is empty.
  std::string FillUser(size_t user, adapter::InboundContext& metadata) const;
  // Keeps the legacy auth table current every 10 s until the inbound closes.
  network::Task<void> RefreshLegacy(std::shared_ptr<boost::asio::steady_timer> timer);

  std::vector<option::VMessUser> users_;
  Validator validator_;
  bool protect_;
  network::IoPool* pool_ = nullptr;
};

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::VMessInboundOptions options);

}  // namespace quorlane::vmess
