// The TProxy inbound: TCP connections and UDP datagrams that a TPROXY rule
// hands to its transparent sockets unchanged. A connection's local address
// is where the client was going; a datagram's original destination comes
// with it as control data, and replies are sent from that address, so the
// client sees its peer answer.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/common/udpnat/service.h"
#include "core/option/redirect.h"
#include "core/transport/listener/listener.h"

namespace quorlane::tproxy {

class Inbound final : public adapter::Inbound,
                      public listener::StreamHandler,
                      public listener::OOBPacketHandler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          option::TProxyInboundOptions options);

  std::string Type() const override { return "tproxy"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                      adapter::CloseHandlerFunc on_close) override;
  void NewPacketEx(network::Buffer& buffer, std::span<const std::byte> oob, network::Socksaddr source) override;
  // A new flow of the NAT table: one client socket and one destination.
  void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                             network::Socksaddr destination);

  const std::shared_ptr<listener::Listener>& Listener() const { return listener_; }

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewTProxy(const Context&, adapter::RouterPtr, adapter::LoggerPtr,
                                                             const std::string&, option::TProxyInboundOptions);
  void Init();

  Context ctx_;
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
  std::string tag_;
  option::TProxyInboundOptions options_;
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<udpnat::Service> udp_nat_;
};

// Never fails.
Result<std::shared_ptr<adapter::Inbound>> NewTProxy(const Context& ctx, adapter::RouterPtr router,
                                                    adapter::LoggerPtr logger, const std::string& tag,
                                                    option::TProxyInboundOptions options);

}  // namespace quorlane::tproxy
