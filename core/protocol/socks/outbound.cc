/*
 * Sends connections and UDP flows to an upstream SOCKS server through client_. NewOutbound turns
 * the options into a dialer, a version and an optional UDP-over-TCP client. Each dial tags the
 * context, logs, and then picks a path: uot_ for UDP when enabled, a DNS lookup first for names
 * under version 4, or the client directly.
 */
#include "core/protocol/socks/outbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/server_address.h"
#include "core/common/quote.h"
#include "core/common/service/registry.h"
#include "core/protocol/socks/lookup.h"
#include "core/transport/dialer/dialer.h"

namespace quorlane::socks {

// Only version 4 sets resolve_, because 4a and 5 can carry a domain name to the server.
Outbound::Outbound(adapter::LoggerPtr logger, std::string tag, std::vector<std::string> network,
                   std::vector<std::string> dependencies, network::DialerPtr dialer, network::Socksaddr server,
                   Version version, std::string username, std::string password,
                   std::shared_ptr<adapter::DNSRouter> dns_router)
    : AdaptedOutbound("socks", std::move(tag), std::move(network), std::move(dependencies)),
      logger_(std::move(logger)),
      client_(std::move(dialer), std::move(server), version, std::move(username), std::move(password)),
      resolve_(version == Version::k4),
      dns_router_(std::move(dns_router)) {}

// The DialerPtr points at client_ with an empty owner, so it neither keeps the client alive nor
// deletes it. Call this before the first dial, since DialContext and ListenPacket choose their
// path by testing uot_.
void Outbound::EnableUDPOverTCP(uint8_t version) {
  // The client is a member, so it outlives the UDP-over-TCP client.
  uot_ = std::make_unique<uot::Client>(network::DialerPtr(std::shared_ptr<void>(), &client_), version);
}

// Gives every address the destination's port and keeps the order of the DNS answers. A success is
// never empty, because the lookup reports an empty answer as an error.
network::Task<Result<std::vector<network::Socksaddr>>> Outbound::Resolve(Context ctx,
                                                                         const network::Socksaddr& destination) {
  // The router may be null for the other versions, so its absence shows up only when a name has to
  // be resolved.
  if (!dns_router_) co_return Error::New("missing DNS router");
  auto addresses = co_await LookupIPv4(std::move(ctx), *dns_router_, destination.Fqdn());
  if (!addresses) co_return addresses.error();
  std::vector<network::Socksaddr> out;
  for (const auto& addr : *addresses) out.emplace_back(addr, destination.Port());
  co_return out;
}

network::Task<Result<network::ConnPtr>> Outbound::DialContext(Context ctx, std::string network,
                                                              network::Socksaddr destination) {
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  if (network::IsTCPNetwork(network)) {
    logger_->InfoContext(child, "outbound connection to ", Escape(destination.String()));
  } else if (network::IsUDPNetwork(network) && uot_) {
    logger_->InfoContext(child, "outbound UoT connect packet connection to ", Escape(destination.String()));
    // This returns ahead of the lookup below, so the UDP-over-TCP client receives the destination
    // as it came, a name included.
    co_return co_await uot_->DialContext(std::move(child), std::move(network), std::move(destination));
  } else if (network::IsUDPNetwork(network)) {
    logger_->InfoContext(child, "outbound packet connection to ", Escape(destination.String()));
  } else {
    // Anything that is neither TCP nor UDP ends here, before a lookup or a dial is tried.
    co_return Error::New("unknown network: " + network);
  }
  if (resolve_ && destination.IsFqdn()) {
    auto addresses = co_await Resolve(child, destination);
    if (!addresses) co_return addresses.error();
    std::vector<Error> errors;
    // Addresses are tried one after another and the first success wins: if the first of two fails
    // and the second connects, the first error is dropped. The context and network are passed
    // without a move because the next round needs them again.
    for (const auto& addr : *addresses) {
      auto conn = co_await client_.DialContext(child, network, addr);
      if (conn) co_return conn;
      errors.push_back(conn.error());
    }
    // Reached only when all attempts failed, so the caller sees each address's error.
    co_return Join(std::move(errors));
  }
  co_return co_await client_.DialContext(std::move(child), std::move(network), std::move(destination));
}

network::Task<Result<network::PacketConnPtr>> Outbound::ListenPacket(Context ctx, network::Socksaddr destination) {
  Context child = adapter::OutboundDialContext(ctx, Tag(), destination);
  // With UDP-over-TCP on, no UDP association is requested from the server here.
  if (uot_) {
    logger_->InfoContext(child, "outbound UoT packet connection to ", Escape(destination.String()));
    co_return co_await uot_->ListenPacket(std::move(child), std::move(destination));
  }
  if (resolve_ && destination.IsFqdn()) {
    auto addresses = co_await Resolve(child, destination);
    if (!addresses) co_return addresses.error();
    std::vector<Error> errors;
    for (const auto& addr : *addresses) {
      auto conn = co_await client_.ListenPacket(child, addr);
      if (conn) co_return conn;
      errors.push_back(conn.error());
    }
    co_return Join(std::move(errors));
  }
  logger_->InfoContext(child, "outbound packet connection to ", Escape(destination.String()));
  co_return co_await client_.ListenPacket(std::move(child), std::move(destination));
}

// The match is exact, so "4A" is an unknown version, and an unset option means version 5.
Result<Version> ParseVersion(const std::string& text) {
  if (text.empty() || text == "5") return Version::k5;
  if (text == "4") return Version::k4;
  if (text == "4a") return Version::k4a;
  return Error::New("unknown socks version: " + text);
}

Result<std::shared_ptr<adapter::Outbound>> NewOutbound(const Context& ctx, adapter::RouterPtr,
                                                       adapter::LoggerPtr logger, const std::string& tag,
                                                       option::SOCKSOutboundOptions options) {
  QL_ASSIGN_OR_RETURN(Version version, ParseVersion(options.version));
  network::Socksaddr server = network::ServerAddress(options.server, options.server_port);
  // The dialer is told whether the server is given by name, since that name must be resolved
  // before the server can be reached.
  QL_ASSIGN_OR_RETURN(network::DialerPtr dialer, dialer::NewWithOptions(ctx, options, server.IsFqdn()));
  std::vector<std::string> dependencies;
  // A detour names another outbound that this one dials through, so it is declared as a
  // dependency.
  if (!options.detour.empty()) dependencies.push_back(options.detour);
  auto outbound = std::make_shared<Outbound>(std::move(logger), tag, options.network.Build(), std::move(dependencies),
                                             std::move(dialer), server, version, options.username, options.password,
                                             service::FromContext<adapter::DNSRouter>(ctx));
  // Done before the outbound is handed out, so no dial can see uot_ change.
  if (options.udp_over_tcp && options.udp_over_tcp->enabled)
    outbound->EnableUDPOverTCP(uot::ClientVersion(options.udp_over_tcp->version));
  return std::shared_ptr<adapter::Outbound>(std::move(outbound));
}

}  // namespace quorlane::socks
