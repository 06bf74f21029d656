#include "core/dns/transport/dialers.h"

#include <boost/asio/ip/address.hpp>

#include "core/adapter/dns.h"
#include "core/common/dialer/dialer.h"
#include "core/common/service/registry.h"

namespace quorlane::dns {
namespace {

// A legacy server entry's dialer: names go through its address resolver,
// then the addresses are tried one after another.
class LegacyResolveDialer final : public network::Dialer {
 public:
  LegacyResolveDialer(network::DialerPtr upstream, std::shared_ptr<adapter::DNSRouter> router,
                      adapter::DNSTransportPtr resolver, option::DomainStrategy strategy)
      : upstream_(std::move(upstream)), router_(std::move(router)), resolver_(std::move(resolver)), strategy_(strategy) {}

  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override {
    if (!destination.IsFqdn()) co_return co_await upstream_->DialContext(ctx, network, destination);
    auto addresses = co_await Resolve(ctx, destination);
    if (!addresses) co_return addresses.error();
    std::vector<Error> errors;
    for (const auto& addr : *addresses) {
      auto conn = co_await upstream_->DialContext(ctx, network, network::Socksaddr(addr, destination.Port()));
      if (conn) co_return conn;
      errors.push_back(conn.error());
    }
    co_return Join(std::move(errors));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context ctx, network::Socksaddr destination) override {
    if (!destination.IsFqdn()) co_return co_await upstream_->ListenPacket(ctx, destination);
    auto addresses = co_await Resolve(ctx, destination);
    if (!addresses) co_return addresses.error();
    std::vector<Error> errors;
    for (const auto& addr : *addresses) {
      auto conn = co_await upstream_->ListenPacket(ctx, network::Socksaddr(addr, destination.Port()));
      if (conn) co_return conn;
      errors.push_back(conn.error());
    }
    co_return Join(std::move(errors));
  }
  network::Dialer* Upstream() const override { return upstream_.get(); }

 private:
  network::Task<Result<std::vector<boost::asio::ip::address>>> Resolve(const Context& ctx,
                                                                       const network::Socksaddr& destination) {
    if (!router_) co_return Error::New("missing DNS router");
    adapter::DNSQueryOptions options;
    options.transport = resolver_;
    options.strategy = strategy_;
    co_return co_await router_->Lookup(ctx, destination.Fqdn(), options);
  }

  network::DialerPtr upstream_;
  std::shared_ptr<adapter::DNSRouter> router_;
  adapter::DNSTransportPtr resolver_;
  option::DomainStrategy strategy_;
};

}  // namespace

Result<network::Socksaddr> ServerAddress(const option::DNSServerAddressOptions& options, uint16_t default_port) {
  const uint16_t port = options.server_port ? options.server_port : default_port;
  std::string_view host = options.server;
  if (host.empty()) return Error::New("invalid server address: :" + std::to_string(port));
  std::string_view inner = host;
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
  const bool domain = !options.server.empty() && ServerAddress(options, 53).value().IsFqdn();
  if (options.LegacyDefaultDialer) {
    network::DialerPtr base = dialer::NewDefaultOutboundDialer(ctx);
    if (!options.LegacyAddressResolver.empty()) {
      auto manager = service::FromContext<adapter::DNSTransportManager>(ctx);
      adapter::DNSTransportPtr resolver = manager ? manager->Transport(options.LegacyAddressResolver) : nullptr;
      if (!resolver) return Error::New("address resolver not found: " + options.LegacyAddressResolver);
      return network::DialerPtr(std::make_shared<LegacyResolveDialer>(
          std::move(base), service::FromContext<adapter::DNSRouter>(ctx), std::move(resolver),
          options.LegacyAddressStrategy));
    }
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
