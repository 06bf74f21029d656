/*
 * Hands out one HTTP client per detour tag and lets each client keep a shared connection per
 * server address. HTTPStartContext guards its cache with access_, and each HTTPClient its
 * connections with mu_. Close takes the first and then, through CloseIdleConnections, the second,
 * so code holding mu_ must not call into the start context.
 */
#include "core/adapter/http_start_context.h"

#include "core/common/service/registry.h"

namespace quorlane::adapter {

std::shared_ptr<X509_STORE> RootPoolFromContext(const Context& ctx) {
  auto store = service::FromContext<RootPoolSource>(ctx);
  return store ? store->Pool() : nullptr;
}

network::Task<Result<network::ConnPtr>> HTTPClient::DialContext(Context ctx, std::string address) {
  auto destination = network::Socksaddr::Parse(address);
  if (!destination) co_return Error::New("invalid address: " + address);
  co_return co_await dialer_->DialContext(std::move(ctx), "tcp", *destination);
}

std::shared_ptr<HTTPClient::Multiplexed> HTTPClient::FindMultiplexed(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = multiplexed_.find(address);
  return it == multiplexed_.end() ? nullptr : it->second;
}

void HTTPClient::KeepMultiplexed(const std::string& address, std::shared_ptr<Multiplexed> multiplexed) {
  std::lock_guard lock(mu_);
  multiplexed_[address] = std::move(multiplexed);
}

void HTTPClient::CloseIdleConnections() {
  std::map<std::string, std::shared_ptr<Multiplexed>> kept;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but closed outside it, so a close that calls back into this client
    // does not deadlock.
    kept.swap(multiplexed_);
  }
  for (auto& [address, multiplexed] : kept) multiplexed->CloseIdleConnections();
}

std::shared_ptr<adapter::HTTPClient> HTTPStartContext::HTTPClient(const std::string& detour,
                                                                  network::DialerPtr dialer) {
  std::lock_guard lock(access_);
  auto& client = http_client_cache_[detour];
  // Only the first dialer given for a tag is used; a later call with another one gets the cached
  // client.
  if (!client) client = std::make_shared<adapter::HTTPClient>(ctx_, std::move(dialer));
  return client;
}

void HTTPStartContext::Close() {
  std::lock_guard lock(access_);
  for (auto& [tag, client] : http_client_cache_) client->CloseIdleConnections();
}

std::unique_ptr<HTTPStartContext> NewHTTPStartContext(Context ctx) {
  return std::make_unique<HTTPStartContext>(std::move(ctx));
}

}  // namespace quorlane::adapter
