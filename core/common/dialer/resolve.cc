/*
 * Turns a dial to a domain into dials to its addresses. Both entry points first run Init, which
 * settles the DNS transport, then pass IP destinations on unchanged or look the name up and try
 * the addresses in order until one succeeds. If none does, the collected errors are joined into
 * one.
 */
#include "core/common/dialer/resolve.h"

#include "core/common/service/registry.h"

namespace quorlane::dialer {

ResolveDialer::ResolveDialer(Context ctx, network::DialerPtr upstream, std::string server,
                             adapter::DNSQueryOptions options)
    : registry_(std::move(ctx)),
      upstream_(std::move(upstream)),
      server_(std::move(server)),
      options_(std::move(options)) {}

Error ResolveDialer::Init() {
  // Concurrent first dials wait here until one has finished the lookup. options_ is written only
  // inside this block, so dials may read it without a lock once Init returns.
  std::call_once(init_once_, [this] {
    if (server_.empty()) return;
    auto manager = service::FromContext<adapter::DNSTransportManager>(registry_);
    // A missing manager ends in the same error as an unknown server name.
    adapter::DNSTransportPtr transport = manager ? manager->Transport(server_) : nullptr;
    if (!transport)
      init_err_ = Error::New("domain resolver not found: " + server_);
    else
      options_.transport = std::move(transport);
  });
  return init_err_;
}

network::Task<Result<std::vector<boost::asio::ip::address>>> ResolveDialer::Resolve(
    const Context& ctx, const network::Socksaddr& destination) {
  auto router = service::FromContext<adapter::DNSRouter>(registry_);
  if (!router) co_return Error::New("missing DNS router");
  co_return co_await router->Lookup(ctx, destination.Fqdn(), options_);
}

network::Task<Result<network::ConnPtr>> ResolveDialer::DialContext(Context ctx, std::string network,
                                                                   network::Socksaddr destination) {
  if (Error err = Init()) co_return err;
  if (!destination.IsFqdn()) co_return co_await upstream_->DialContext(std::move(ctx), network, destination);
  // Resolve takes references; they stay valid because this coroutine's frame holds both objects
  // until the await ends.
  auto addresses = co_await Resolve(ctx, destination);
  if (!addresses) co_return addresses.error();
  std::vector<Error> errors;
  for (const auto& address : *addresses) {
    auto conn = co_await upstream_->DialContext(ctx, network, network::Socksaddr(address, destination.Port()));
    if (conn) co_return conn;
    errors.push_back(conn.error());
    // Once the caller's context has ended, further addresses are not tried: if it ends during the
    // second of three attempts, two errors are joined.
    if (ctx.Done()) break;
  }
  co_return Join(std::move(errors));
}

network::Task<Result<network::PacketConnPtr>> ResolveDialer::ListenPacket(Context ctx, network::Socksaddr destination) {
  if (Error err = Init()) co_return err;
  if (!destination.IsFqdn()) co_return co_await upstream_->ListenPacket(std::move(ctx), destination);
  auto addresses = co_await Resolve(ctx, destination);
  if (!addresses) co_return addresses.error();
  std::vector<Error> errors;
  for (const auto& address : *addresses) {
    auto conn = co_await upstream_->ListenPacket(ctx, network::Socksaddr(address, destination.Port()));
    if (conn) co_return conn;
    errors.push_back(conn.error());
  }
  co_return Join(std::move(errors));
}

}  // namespace quorlane::dialer
