// The Trojan outbound: streams and UDP flows leave through a Trojan server,
// over TLS, plain TCP or a V2Ray transport.
#pragma once

#include <memory>

#include "core/adapter/lifecycle.h"
#include "core/adapter/network_manager.h"
#include "core/adapter/outbound_manager.h"
#include "core/common/context.h"
#include "core/protocol/trojan/options/trojan.h"
#include "core/protocol/trojan/wire/codec.h"
#include "core/transport/mux/client.h"
#include "core/transport/tls/dialer.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::trojan {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  struct Parts {
    network::DialerPtr dialer;                // reaches the server
    std::shared_ptr<tls::Dialer> tls_dialer;  // null without TLS
    v2ray::ClientTransportPtr transport;      // null without a transport
  };
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
           std::vector<std::string> dependencies, network::Socksaddr server, const KeyBytes& key, Parts parts);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // The network changed: the transport and the multiplex client drop what
  // they keep between dials.
  void InterfaceUpdated() override;
  Error Close() override;
  // Every stream and flow then shares the client's sessions.
  void SetMultiplex(std::shared_ptr<mux::Client> client) { mux_ = std::move(client); }
  // A stream to `destination` over a connection of its own.
  network::Task<Result<network::ConnPtr>> DialDirect(Context ctx, std::string network,
                                                     network::Socksaddr destination);

 private:
  // The Trojan connection to `destination`, without logging.
  network::Task<Result<network::ConnPtr>> DialServer(const Context& ctx);

  adapter::LoggerPtr logger_;
  network::Socksaddr server_;
  KeyBytes key_;
  Parts parts_;
  std::shared_ptr<mux::Client> mux_;
};

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::TrojanOutboundOptions options);

}  // namespace quorlane::trojan
