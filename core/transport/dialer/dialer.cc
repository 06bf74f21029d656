/*
 * Builds the dialer that matches a set of dial options. The innermost part is a DetourDialer when
 * a detour is named and a DefaultDialer otherwise; a ResolveDialer goes around it when names have
 * to be resolved here, using the DNS settings picked by ChooseResolver. InitializeDetour looks up
 * a detour ahead of the first dial, and a separate small dialer follows whatever outbound the
 * manager currently has as its default.
 */
#include "core/transport/dialer/dialer.h"

#include <chrono>
#include <optional>

#include "core/adapter/dns.h"
#include "core/adapter/network_manager.h"
#include "core/adapter/outbound_manager.h"
#include "core/common/service/registry.h"
#include "core/experimental/deprecated/manager.h"
#include "core/experimental/deprecated/notes.h"
#include "core/transport/dialer/default.h"
#include "core/transport/dialer/detour.h"
#include "core/transport/dialer/resolve.h"

namespace quorlane::dialer {
namespace {

// The DNS server and query settings that resolve names for a dialer.
struct ResolverChoice {
  std::string server_name;             // for a lookup at the first dial
  adapter::DNSTransportPtr transport;  // null: the DNS router's rules choose
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<option::Prefix> client_subnet;
  std::chrono::nanoseconds fallback_delay{0};
  bool parallel = false;  // race the address families
};

// Tries in this order: the resolver named in the options, the network manager's default resolver,
// a sole DNS server, and last the router's rules with a deprecation report.
Result<ResolverChoice> ChooseResolver(const DialerBuildOptions& build) {
  const Context& ctx = build.context;
  const option::DialerOptions& options = build.dialer_options;
  auto network_manager = service::FromContext<adapter::NetworkManager>(ctx);
  auto transports = service::FromContext<adapter::DNSTransportManager>(ctx);
  adapter::NetworkOptions defaults;
  if (network_manager) defaults = network_manager->DefaultOptions();

  ResolverChoice choice;
  const bool named = options.domain_resolver && !options.domain_resolver->server.empty();
  if (named) {
    const auto& resolver = *options.domain_resolver;
    // With a lazy lookup the transport stays null and the server name is kept for the first dial,
    // so an unknown server is not noticed here.
    if (!build.lazy_resolver_lookup) {
      choice.transport = transports ? transports->Transport(resolver.server) : nullptr;
      if (!choice.transport) return Error::New("domain resolver not found: " + resolver.server);
    }
    // The resolver's own strategy beats domain_strategy, which counts only while the first is
    // kAsIs and is then reported as deprecated.
    choice.strategy = resolver.strategy;
    if (choice.strategy == option::DomainStrategy::kAsIs) {
      choice.strategy = options.domain_strategy;
      if (choice.strategy != option::DomainStrategy::kAsIs)
        deprecated::Report(ctx, deprecated::kLegacyDomainStrategyOptions);
    }
    choice.disable_cache = resolver.disable_cache;
    choice.rewrite_ttl = resolver.rewrite_ttl;
    if (resolver.client_subnet) choice.client_subnet = resolver.client_subnet->prefix;
    choice.server_name = resolver.server;
    choice.fallback_delay = options.fallback_delay.value;
  } else {
    // A later lookup needs a server name to look for, so the lazy mode does not fall back to a
    // default.
    if (build.lazy_resolver_lookup) return Error::New("missing domain resolver for domain server address");
    if (!defaults.domain_resolver.empty()) {
      choice.transport = transports ? transports->Transport(defaults.domain_resolver) : nullptr;
      if (!choice.transport) return Error::New("default domain resolver not found: " + defaults.domain_resolver);
      choice.strategy = defaults.strategy;
      choice.disable_cache = defaults.disable_cache;
      choice.rewrite_ttl = defaults.rewrite_ttl;
      choice.client_subnet = defaults.client_subnet;
      choice.fallback_delay = options.fallback_delay.value;
    } else {
      const size_t servers = transports ? transports->Transports().size() : 0;
      // With one server there is nothing to choose. With two or more, the caller either requires a
      // resolver and gets an error, or the transport stays null and the DNS router decides.
      if (servers < 2) {
        choice.transport = transports ? transports->Default() : nullptr;
      } else if (build.require_resolver) {
        return Error::New("missing domain resolver for domain server address");
      } else {
        deprecated::Report(ctx, deprecated::kMissingDomainResolver);
      }
    }
    // Here domain_strategy overrides the strategy of the default resolver, the reverse of the
    // named case above.
    if (options.domain_strategy != option::DomainStrategy::kAsIs) {
      choice.strategy = options.domain_strategy;
      deprecated::Report(ctx, deprecated::kLegacyDomainStrategyOptions);
    }
  }
  // Fast open hands back a connection before it is established, so its success could not tell
  // which address family won a race.
  choice.parallel = options.detour.empty() && !options.tcp_fast_open;
  return choice;
}

}  // namespace

Result<network::DialerPtr> NewWithOptions(const DialerBuildOptions& build) {
  const option::DialerOptions& options = build.dialer_options;
  network::DialerPtr dialer;
  // The detour gets only the tag and the legacy flag, so bind, mark and timeout options are
  // neither used nor checked when a detour is set.
  if (!options.detour.empty()) {
    auto outbound_manager = service::FromContext<adapter::OutboundManager>(build.context);
    if (!outbound_manager) return Error::New("missing outbound manager");
    dialer = std::make_shared<DetourDialer>(std::move(outbound_manager), options.detour, build.legacy_dns_detour);
  } else {
    auto default_dialer = NewDefault(build.context, options);
    if (!default_dialer) return default_dialer.error();
    dialer = std::move(*default_dialer);
  }
  if (!build.resolve_destination) return dialer;
  // A named resolver makes names resolve here even through a detour.
  const bool named = options.domain_resolver && !options.domain_resolver->server.empty();
  // Through a detour, names go to the detour outbound unresolved.
  if (!options.detour.empty() && !build.resolve_through_detour && !named) return dialer;
  auto choice = ChooseResolver(build);
  if (!choice) return choice.error();
  adapter::DNSQueryOptions query;
  query.transport = choice->transport;
  query.strategy = choice->strategy;
  query.disable_cache = choice->disable_cache;
  query.rewrite_ttl = choice->rewrite_ttl;
  query.client_subnet = choice->client_subnet;
  // The server name is passed on only when no transport was found, as after a lazy lookup.
  return network::DialerPtr(std::make_shared<ResolveDialer>(build.context, std::move(dialer), choice->parallel,
                                                            choice->transport ? "" : choice->server_name,
                                                            std::move(query), choice->fallback_delay));
}

Result<network::DialerPtr> NewWithOptions(const Context& ctx, const option::DialerOptions& options,
                                          bool remote_is_domain) {
  DialerBuildOptions build;
  build.context = ctx;
  build.dialer_options = options;
  build.resolve_destination = remote_is_domain;
  return NewWithOptions(build);
}

Error InitializeDetour(network::Dialer* dialer) {
  // Stops at the first detour and does not look at dialers below it; a chain without one counts as
  // success. Call it once the outbounds are registered, since a failed lookup is kept for good.
  for (network::Dialer* d = dialer; d; d = d->Upstream()) {
    if (auto* detour = dynamic_cast<DetourDialer*>(d)) {
      auto resolved = detour->Dialer();
      return resolved ? Error{} : resolved.error();
    }
  }
  return {};
}

namespace {

// Asks the manager on each call, so a changed default applies to the next dial. Unlike
// DetourDialer it holds the manager strongly and thus keeps it alive.
class DefaultOutboundDialer final : public network::Dialer {
 public:
  explicit DefaultOutboundDialer(std::shared_ptr<adapter::OutboundManager> outbound) : outbound_(std::move(outbound)) {}

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override {
    auto outbound = Current();
    if (!outbound) co_return outbound.error();
    co_return co_await (*outbound)->DialContext(std::move(ctx), std::move(network), std::move(destination));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override {
    auto outbound = Current();
    if (!outbound) co_return outbound.error();
    co_return co_await (*outbound)->ListenPacket(std::move(ctx), std::move(destination));
  }
  // The outbound manager keeps the default outbound alive.
  network::Dialer* Upstream() const override { return outbound_ ? outbound_->Default().get() : nullptr; }

 private:
  Result<adapter::OutboundPtr> Current() const {
    if (!outbound_) return Error::New("missing outbound manager");
    auto outbound = outbound_->Default();
    if (!outbound) return Error::New("missing default outbound");
    return outbound;
  }

  std::shared_ptr<adapter::OutboundManager> outbound_;
};

}  // namespace

// A missing manager is accepted here and comes out as an error at the first dial.
network::DialerPtr NewDefaultOutboundDialer(const Context& ctx) {
  return std::make_shared<DefaultOutboundDialer>(service::FromContext<adapter::OutboundManager>(ctx));
}

}  // namespace quorlane::dialer
