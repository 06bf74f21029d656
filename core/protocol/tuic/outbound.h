// The TUIC outbound: streams and UDP flows leave through one shared QUIC
// connection to a TUIC server; UDP may instead ride in proxy streams with
// UDP-over-TCP.
#pragma once

#include <memory>

#include "core/adapter/outbound_manager.h"
#include "core/option/tuic.h"
#include "core/protocol/tuic/wire/client.h"
#include "core/transport/uot/client.h"

namespace quorlane::tuic {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
           std::vector<std::string> dependencies, std::shared_ptr<Client> client, bool udp_over_stream);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // The network changed: the connection is dropped; the next dial makes a new one.
  void InterfaceUpdated() override;
  Error Close() override;

 private:
  adapter::LoggerPtr logger_;
  std::shared_ptr<Client> client_;
  // UDP over proxy streams; null unless "udp_over_stream".
  std::shared_ptr<uot::Client> uot_;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::TUICOutboundOptions options);

}  // namespace quorlane::tuic
