// The direct inbound: a port forward. What arrives on its TCP or UDP port
// is handed to the router as if it had been addressed to a fixed
// destination (the override), or to the listener's own address.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/common/udpnat/service.h"
#include "core/option/direct.h"
#include "core/transport/listener/listener.h"

namespace quorlane::direct {

enum class OverrideMode { kNone = 0, kAddressAndPort = 1, kAddress = 2, kPort = 3 };

class Inbound final : public adapter::Inbound,
                      public adapter::TCPInjectableInbound,
                      public adapter::UDPInjectableInbound,
                      public listener::PacketHandler,
                      public std::enable_shared_from_this<Inbound> {
 public:
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          option::DirectInboundOptions options);

  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  // An accepted connection, or one handed over by an inbound detour.
  void NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                       adapter::CloseHandlerFunc on_close) override;
  void NewPacketEx(network::Buffer& buffer, network::Socksaddr source) override;
  // A new flow of the NAT table.
  void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, network::Socksaddr source,
                             adapter::CloseHandlerFunc on_close);
  // A flow handed over by an inbound detour.
  void NewPacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                             adapter::CloseHandlerFunc on_close) override;

  const std::shared_ptr<listener::Listener>& Listener() const { return listener_; }
  // The destination after the override.
  network::Socksaddr Override(network::Socksaddr destination) const;

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context&, adapter::RouterPtr, adapter::LoggerPtr,
                                                              const std::string&, option::DirectInboundOptions);
  void Init();
  // Routes a flow whose record names its source; its datagrams are
  // addressed to `origin`, which the override replaces.
  void RouteFlow(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata, network::Socksaddr origin,
                 adapter::CloseHandlerFunc on_close);

  // The listener's handler for accepted connections; shares the inbound's
  // ownership.
  struct Accepted final : listener::StreamHandler {
    explicit Accepted(Inbound* inbound) : inbound(inbound) {}
    network::Task<void> NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                        adapter::CloseHandlerFunc on_close) override {
      inbound->NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
      co_return;
    }
    Inbound* inbound;
  };
  Accepted accepted_{this};

  Context ctx_;
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
  std::string tag_;
  option::DirectInboundOptions options_;
  std::shared_ptr<listener::Listener> listener_;
  std::shared_ptr<udpnat::Service> udp_nat_;
  OverrideMode override_mode_ = OverrideMode::kNone;
  network::Socksaddr override_destination_;
};

// Never fails.
Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::DirectInboundOptions options);

}  // namespace quorlane::direct
