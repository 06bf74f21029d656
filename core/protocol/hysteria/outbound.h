// The Hysteria outbound: streams and UDP flows leave through one shared
// QUIC connection to a Hysteria server.
#pragma once

#include <memory>

#include "core/adapter/outbound_manager.h"
#include "core/option/hysteria.h"
#include "core/protocol/hysteria/wire/client.h"

namespace quorlane::hysteria {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
           std::vector<std::string> dependencies, std::shared_ptr<Client> client);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // The network changed: the connection is dropped; the next dial makes a new one.
  void InterfaceUpdated() override;
  Error Close() override;

 private:
  adapter::LoggerPtr logger_;
  std::shared_ptr<Client> client_;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::HysteriaOutboundOptions options);

}  // namespace quorlane::hysteria
