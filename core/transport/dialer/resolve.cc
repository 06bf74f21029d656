/*
 * Puts name resolution in front of another dialer. Each dial first settles the named DNS server
 * through Init, then passes IP destinations straight to the upstream, while domain names are
 * looked up and dialed over the resulting addresses, one by one or with the families raced. Packet
 * connections for a domain are wrapped, so that the user keeps seeing the domain while the
 * upstream sees the resolved address.
 */
#include "core/transport/dialer/resolve.h"

#include "core/common/log/id.h"
#include "core/common/service/registry.h"

namespace quorlane::dialer {

namespace {

// Translates between one domain and the one address chosen for it, in both directions. Packets to
// or from other peers pass unchanged.
class ResolvedPacketConn final : public network::WrapperPacketConn {
 public:
  ResolvedPacketConn(network::PacketConnPtr upstream, network::Socksaddr domain, boost::asio::ip::address resolved)
      : WrapperPacketConn(std::move(upstream)), domain_(std::move(domain)), resolved_(resolved) {
    // Reads and writes must go through this layer: going directly to the upstream would skip the
    // address translation.
    layer_.reads_through = false;
    layer_.writes_through = false;
  }

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    auto from = co_await upstream_->ReadPacket(buffer);
    // The port is the sender's own, not the one first dialed, so replies from another port of the
    // same host keep it. Read errors fall through and are returned as they are.
    if (from.ok() && from->IsIP() && from->Unmap().Addr() == resolved_)
      co_return network::Socksaddr::FromFqdn(domain_.Fqdn(), from->Port());
    co_return from;
  }
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override {
    // Matches on the name alone and keeps the port of this packet, so one connection can reach
    // several ports of the domain.
    if (destination.IsFqdn() && destination.Fqdn() == domain_.Fqdn())
      co_return co_await upstream_->WritePacket(buffer, network::Socksaddr(resolved_, destination.Port()));
    co_return co_await upstream_->WritePacket(buffer, destination);
  }

 private:
  network::Socksaddr domain_;
  boost::asio::ip::address resolved_;
};

}  // namespace

network::PacketConnPtr NewResolvedPacketConn(network::PacketConnPtr conn, network::Socksaddr domain,
                                             boost::asio::ip::address resolved) {
  return std::make_shared<ResolvedPacketConn>(std::move(conn), std::move(domain), resolved);
}

ResolveDialer::ResolveDialer(Context ctx, network::DialerPtr upstream, bool parallel, std::string server,
                             adapter::DNSQueryOptions options, std::chrono::nanoseconds fallback_delay)
    : registry_(std::move(ctx)),
      upstream_(std::move(upstream)),
      parallel_(parallel),
      server_(std::move(server)),
      options_(std::move(options)),
      fallback_delay_(fallback_delay) {}

// Looks the named server up at the first dial instead of at construction. The outcome is kept: a
// failed lookup is not retried, and every later dial gets the same error. options_ is written
// inside the once block, so callers must pass through here before they read it.
Error ResolveDialer::Init() {
  std::call_once(init_once_, [this] {
    // Without a named server, options_ is used as it was given to the constructor.
    if (server_.empty()) return;
    auto manager = service::FromContext<adapter::DNSTransportManager>(registry_);
    adapter::DNSTransportPtr transport = manager ? manager->Transport(server_) : nullptr;
    if (!transport)
      init_err_ = Error::New("domain resolver not found: " + server_);
    else
      options_.transport = std::move(transport);
  });
  return init_err_;
}

// Expects a domain destination and a completed Init. The router comes from the registry kept at
// construction, while the lookup itself runs under the caller's context.
network::Task<Result<std::vector<boost::asio::ip::address>>> ResolveDialer::Resolve(
    const Context& ctx, const network::Socksaddr& destination) {
  auto router = service::FromContext<adapter::DNSRouter>(registry_);
  if (!router) co_return Error::New("missing DNS router");
  // A lookup for a dial is routine: its lines go no higher than debug.
  const Context quiet = log::ContextWithOverrideLevel(ctx, log::kLevelDebug);
  co_return co_await router->Lookup(quiet, destination.Fqdn(), options_);
}

network::Task<Result<network::ConnPtr>> ResolveDialer::DialResolved(Context ctx, std::string network,
                                                                    network::Socksaddr destination,
                                                                    NetworkStrategyOptions strategy) {
  auto addresses = co_await Resolve(ctx, destination);
  if (!addresses) co_return addresses.error();
  // A delay given by the caller wins over the dialer's own; if both are 0, the parallel dial falls
  // back to its 300 ms.
  if (strategy.fallback_delay.count() == 0) strategy.fallback_delay = fallback_delay_;
  // Carries the port, which the serial dial joins to each resolved address: port 443 and two
  // addresses make two targets, both on 443.
  network::Socksaddr target(boost::asio::ip::address(), destination.Port());
  if (!parallel_)
    co_return co_await DialSerialNetwork(std::move(ctx), *upstream_, std::move(network), target,
                                         std::move(*addresses), std::move(strategy));
  // Any other strategy lets IPv4 start first.
  const bool prefer_ipv6 = options_.strategy == option::DomainStrategy::kPreferIPv6;
  co_return co_await DialParallelNetwork(std::move(ctx), upstream_, std::move(network), target,
                                         std::move(*addresses), prefer_ipv6, std::move(strategy));
}

network::Task<Result<network::ConnPtr>> ResolveDialer::DialContext(Context ctx, std::string network,
                                                                   network::Socksaddr destination) {
  // Runs even for IP destinations, so a resolver name that cannot be found fails those dials as
  // well.
  if (Error err = Init()) co_return err;
  if (!destination.IsFqdn()) co_return co_await upstream_->DialContext(std::move(ctx), network, destination);
  // The empty strategy means no choice among interfaces; the upstream is dialed the plain way for
  // each address.
  co_return co_await DialResolved(std::move(ctx), std::move(network), std::move(destination), {});
}

network::Task<Result<network::ConnPtr>> ResolveDialer::DialParallelInterface(Context ctx, std::string network,
                                                                             network::Socksaddr destination,
                                                                             NetworkStrategyOptions strategy) {
  if (Error err = Init()) co_return err;
  if (!destination.IsFqdn()) co_return co_await upstream_->DialContext(std::move(ctx), network, destination);
  co_return co_await DialResolved(std::move(ctx), std::move(network), std::move(destination), std::move(strategy));
}

network::Task<Result<network::PacketConnPtr>> ResolveDialer::ListenPacket(Context ctx, network::Socksaddr destination) {
  co_return co_await ListenSerialInterfacePacket(std::move(ctx), std::move(destination), {});
}

network::Task<Result<network::PacketConnPtr>> ResolveDialer::ListenSerialInterfacePacket(
    Context ctx, network::Socksaddr destination, NetworkStrategyOptions strategy) {
  if (Error err = Init()) co_return err;
  // Nothing was resolved, so there is nothing to translate and the upstream's connection is
  // returned unwrapped.
  if (!destination.IsFqdn()) co_return co_await upstream_->ListenPacket(std::move(ctx), destination);
  auto addresses = co_await Resolve(ctx, destination);
  if (!addresses) co_return addresses.error();
  if (strategy.fallback_delay.count() == 0) strategy.fallback_delay = fallback_delay_;
  network::Socksaddr target(boost::asio::ip::address(), destination.Port());
  auto listened =
      co_await ListenSerialNetworkPacket(ctx, *upstream_, target, std::move(*addresses), std::move(strategy));
  if (!listened) co_return listened.error();
  // The wrapper needs the address that was really opened, not merely the first of the list, or
  // replies would not be matched to the domain.
  co_return NewResolvedPacketConn(std::move(listened->first), destination, listened->second.Addr());
}

}  // namespace quorlane::dialer
