// The SOCKS outbound: connections and UDP flows leave through an upstream
// SOCKS4, SOCKS4a or SOCKS5 server.
#pragma once

#include <memory>

#include "core/adapter/dns.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/protocol/socks/wire/client.h"
#include "core/transport/uot/client.h"
#include "core/protocol/socks/options/socks.h"

namespace quorlane::socks {

class Outbound final : public adapter::AdaptedOutbound {
 public:
  // `dns_router` resolves names for version 4 and may be null otherwise.
  Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
           std::vector<std::string> dependencies, network::DialerPtr dialer, network::Socksaddr server, Version version,
           std::string username, std::string password, std::shared_ptr<adapter::DNSRouter> dns_router);

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override;
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override;
  // UDP flows then travel inside streams through the server, with the
  // UDP-over-TCP protocol `version`.
  void EnableUDPOverTCP(uint8_t version);

 private:
  // The addresses of a domain name, through the DNS router.
  network::Task<Result<std::vector<network::Socksaddr>>> Resolve(Context ctx, const network::Socksaddr& destination);

  adapter::LoggerPtr logger_;
  Client client_;
  std::unique_ptr<uot::Client> uot_;  // null without UDP-over-TCP
  bool resolve_;
  std::shared_ptr<adapter::DNSRouter> dns_router_;
};

// "4", "4a", "5" or empty (5).
Result<Version> ParseVersion(const std::string& text);

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr router,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::SOCKSOutboundOptions options);

}  // namespace quorlane::socks
