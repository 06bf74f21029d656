/*
 * Turns a DNS server's options into the address to query and the dialer that reaches it. Whether
 * the server is an IP literal or a name steers the remote dialer, since a name must be resolved
 * before dialing. Legacy entries use the default outbound, while the rest pass their dial options
 * to the dialer builder.
 */
#include "core/dns/transport/dialers.h"

#include <boost/asio/ip/address.hpp>

#include "core/adapter/dns.h"
#include "core/common/service/registry.h"
#include "core/transport/dialer/dialer.h"
#include "core/transport/dialer/resolve.h"

namespace quorlane::dns {

Result<network::Socksaddr> ServerAddress(const option::DNSServerAddressOptions& options, uint16_t default_port) {
  // Port 0 counts as unset: with default 853, 0 gives 853 and 5353 stays.
  const uint16_t port = options.server_port ? options.server_port : default_port;
  std::string_view host = options.server;
  if (host.empty()) return Error::New("invalid server address: :" + std::to_string(port));
  std::string_view inner = host;
  // Brackets come off only for parsing, so "[::1]" is read as the address ::1.
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(inner), ec);
  if (!ec) return network::Socksaddr(addr, port);
  return network::Socksaddr::FromFqdn(host, port);
}

Result<network::DialerPtr> NewLocalDialer(const Context& ctx, const option::RawLocalDNSServerOptions& options) {
  if (options.LegacyDefaultDialer) return dialer::NewDefaultOutboundDialer(ctx);
  dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options;
  build.lazy_resolver_lookup = true;
  build.legacy_dns_detour = options.Legacy;
  return dialer::NewWithOptions(build);
}

Result<network::DialerPtr> NewRemoteDialer(const Context& ctx, const option::RemoteDNSServerOptions& options) {
  // ServerAddress fails only on an empty host, which the first test rules out, so value() has a
  // result; the port plays no part in IsFqdn.
  const bool domain = !options.server.empty() && ServerAddress(options, 53).value().IsFqdn();
  if (options.LegacyDefaultDialer) {
    network::DialerPtr base = dialer::NewDefaultOutboundDialer(ctx);
    if (!options.LegacyAddressResolver.empty()) {
      // The resolver is looked up now, not at dial time, so it must already be registered;
      // TransportAdapter lists it among the server's dependencies.
      auto manager = service::FromContext<adapter::DNSTransportManager>(ctx);
      adapter::DNSTransportPtr resolver = manager ? manager->Transport(options.LegacyAddressResolver) : nullptr;
      if (!resolver) return Error::New("address resolver not found: " + options.LegacyAddressResolver);
      // Names go through the address resolver, then the addresses are
      // tried one after another.
      adapter::DNSQueryOptions query;
      query.transport = std::move(resolver);
      query.strategy = options.LegacyAddressStrategy;
      return network::DialerPtr(std::make_shared<dialer::ResolveDialer>(ctx, std::move(base), false, "", std::move(query)));
    }
    // Without a resolver only an IP literal gets through to the bare default outbound.
    if (domain) return Error::New("missing address resolver for server: " + options.server);
    return base;
  }
  dialer::DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options;
  build.resolve_destination = domain;
  build.legacy_dns_detour = options.Legacy;
  return dialer::NewWithOptions(build);
}

}  // namespace quorlane::dns
