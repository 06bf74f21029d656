/*
 * Builds endpoints through the registry and keeps them twice, in a list and in a tag table, which
 * Create and Remove change together under access_. Start and Close walk the list, while Get uses
 * the table. started_ decides whether a removed endpoint has to be closed.
 */
#include "core/adapter/endpoint/manager.h"

#include <utility>

#include "core/adapter/manager_util.h"

namespace quorlane::adapter::endpoint {

std::string Label(const Endpoint& endpoint) { return ItemLabel("endpoint", endpoint.Type(), endpoint.Tag()); }

Manager::Manager(LoggerPtr logger, std::shared_ptr<EndpointRegistry> registry)
    : logger_(std::move(logger)), registry_(std::move(registry)) {}

Error Manager::Start(StartStage stage) {
  std::lock_guard lock(access_);
  // Needs the previous stage, so it runs before started_ and stage_ are overwritten.
  CheckStage(started_, stage_, stage);
  started_ = true;
  stage_ = stage;
  // The stage is recorded although the endpoints are started elsewhere; starting them here too
  // would run it twice.
  if (stage == StartStage::kStart) return {};
  return StartEach(*logger_, endpoints_, stage, [](const Endpoint& x) { return Label(x); });
}

Error Manager::Close() {
  std::lock_guard lock(access_);
  if (!started_) return {};
  started_ = false;
  return CloseAll(*logger_, std::exchange(endpoints_, {}), [](const Endpoint& x) { return Label(x); });
}

Error Manager::Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                      const std::string& type, std::shared_ptr<option::AnyOptions> options) {
  // Built before the lock is taken, so a slow constructor does not hold up lookups.
  auto created = registry_->Create(ctx, std::move(router), std::move(logger), tag, type, options);
  if (!created) return created.error();
  EndpointPtr item = std::move(created).value();
  // One object in both roles: each role keeps its own record.
  std::lock_guard lock(access_);
  return RegisterCreated(*logger_, started_, std::move(item), tag, endpoints_, endpoint_by_tag_,
                                  [](const Endpoint& x) { return Label(x); });
}

std::vector<EndpointPtr> Manager::Endpoints() const {
  std::lock_guard lock(access_);
  return endpoints_;
}

EndpointPtr Manager::Get(const std::string& tag) const {
  std::lock_guard lock(access_);
  auto it = endpoint_by_tag_.find(tag);
  return it == endpoint_by_tag_.end() ? nullptr : it->second;
}

Error Manager::Remove(const std::string& tag) {
  std::unique_lock lock(access_);
  EndpointPtr item = Unregister(tag, endpoints_, endpoint_by_tag_);
  if (!item) return ErrInvalid();
  bool started = started_;
  // item keeps the endpoint alive once both entries are gone, so Close can run without blocking
  // other callers.
  lock.unlock();
  if (!started) return {};
  return item->Close();
}

}  // namespace quorlane::adapter::endpoint
