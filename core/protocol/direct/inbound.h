// The direct inbound: a port forward. What arrives on its TCP or UDP port
// is handed to the router as if it had been addressed to a fixed
// destination (the override), or to the listener's own address.
#pragma once

#include <memory>

#include "core/adapter/inbound.h"
#include "core/adapter/router.h"
#include "core/option/direct.h"
#include "core/transport/listener/listening_inbound.h"

namespace quorlane::direct {

enum class OverrideMode { kNone = 0, kAddressAndPort = 1, kAddress = 2, kPort = 3 };

class Inbound final : public listener::ListeningInbound,
                      public adapter::TCPInjectableInbound,
                      public adapter::UDPInjectableInbound {
 public:
  Inbound(const Context& ctx, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
          option::DirectInboundOptions options);

  // A connection handed over by an inbound detour, routed in the caller's task.
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  // A flow handed over by an inbound detour, routed in the caller's task.
  network::Task<Error> NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                     adapter::InboundContext metadata) override;

  // The destination after the override.
  network::Socksaddr Override(network::Socksaddr destination) const;

 private:
  friend Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context&, adapter::RouterPtr, adapter::LoggerPtr,
                                                              const std::string&, option::DirectInboundOptions);
  void Init();
  // Names the inbound and applies the override.
  void Admit(const Context& ctx, adapter::InboundContext& metadata) const;
  // An accepted connection, routed in its session.
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  void NewPacket(network::Buffer& buffer, network::Socksaddr source, size_t socket) override;
  void NewNatFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr source,
                  network::Socksaddr destination) override;
  // Names a flow whose record names its source and applies the
  // override; its datagrams are addressed to `origin`, which the override
  // replaces.
  void AdmitFlow(const Context& ctx, network::PacketConnPtr& conn, adapter::InboundContext& metadata,
                 network::Socksaddr origin) const;

  Context ctx_;
  option::DirectInboundOptions options_;
  OverrideMode override_mode_ = OverrideMode::kNone;
  network::Socksaddr override_destination_;
};

// Never fails.
Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::DirectInboundOptions options);

}  // namespace quorlane::direct
