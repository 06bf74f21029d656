// The TProxy inbound: TCP connections and UDP datagrams that a TPROXY rule
// hands to its transparent sockets unchanged. A connection's local address
// is where the client was going; a datagram's original destination comes
// with it as control data, and replies are sent from that address, so the
// client sees its peer answer.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/option/redirect.h"
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::tproxy {

class Inbound final : public listener::ListeningInbound {
 public:
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          option::TProxyInboundOptions options);

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewTProxy(const Context&, adapter::RouterPtr, adapter::LoggerPtr,
                                                             const std::string&, option::TProxyInboundOptions);
  void Init();
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  void NewPacket(network::Buffer& buffer, std::span<const std::byte> oob, network::Socksaddr source) override;
  // A new flow of the NAT table: one client socket and one destination.
  void NewNatFlow(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                  network::Socksaddr destination) override;

  Context ctx_;
  option::TProxyInboundOptions options_;
};

// Never fails.
Result<std::shared_ptr<adapter::Inbound>> NewTProxy(const Context& ctx, adapter::RouterPtr router,
                                                    adapter::LoggerPtr logger, const std::string& tag,
                                                    option::TProxyInboundOptions options);

}  // namespace quorlane::tproxy
