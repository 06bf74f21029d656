/*
 * Builds inbounds through the registry, lists them in creation order and finds them by tag, asking
 * the endpoint manager when a tag is not its own. Create and Remove update list and table together
 * under access_. Start works on a copy of the list, so the lock is not held while inbounds start.
 */
#include "core/adapter/inbound/manager.h"

#include <utility>

#include "core/adapter/manager_util.h"

namespace quorlane::adapter::inbound {

std::string Label(const Inbound& inbound) { return ItemLabel("inbound", inbound.Type(), inbound.Tag()); }

Manager::Manager(LoggerPtr logger, std::shared_ptr<InboundRegistry> registry, std::shared_ptr<EndpointManager> endpoint)
    : logger_(std::move(logger)), registry_(std::move(registry)), endpoint_(std::move(endpoint)) {}

Error Manager::Start(StartStage stage) {
  std::vector<InboundPtr> items;
  {
    std::lock_guard lock(access_);
    CheckStage(started_, stage_, stage);
    started_ = true;
    stage_ = stage;
    // If the lock were still held during the start, an inbound calling Get or Inbounds from it
    // would deadlock, as the mutex is not recursive.
    items = inbounds_;
  }
  return StartEach(*logger_, items, stage, [](const Inbound& x) { return Label(x); });
}

Error Manager::Close() {
  std::lock_guard lock(access_);
  if (!started_) return {};
  started_ = false;
  return CloseAll(*logger_, std::exchange(inbounds_, {}), [](const Inbound& x) { return Label(x); });
}

Error Manager::Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                      const std::string& type, std::shared_ptr<option::AnyOptions> options) {
  // The logger argument goes to the registry; the registration below uses the manager's own
  // logger_.
  auto created = registry_->Create(ctx, std::move(router), std::move(logger), tag, type, options);
  if (!created) return created.error();
  InboundPtr item = std::move(created).value();
  std::lock_guard lock(access_);
  return RegisterCreated(*logger_, started_, std::move(item), tag, inbounds_, inbound_by_tag_,
                                  [](const Inbound& x) { return Label(x); });
}

InboundPtr Manager::Get(const std::string& tag) const {
  {
    std::lock_guard lock(access_);
    if (auto it = inbound_by_tag_.find(tag); it != inbound_by_tag_.end()) return it->second;
  }
  // Asked after the lock is released, so this lookup does not hold both managers' locks at once.
  return endpoint_ ? endpoint_->Get(tag) : nullptr;
}

std::vector<InboundPtr> Manager::Inbounds() const {
  std::lock_guard lock(access_);
  return inbounds_;
}

Error Manager::Remove(const std::string& tag) {
  std::unique_lock lock(access_);
  InboundPtr item = Unregister(tag, inbounds_, inbound_by_tag_);
  if (!item) return ErrInvalid();
  // Read before unlocking, since Start or Close may change it afterwards.
  bool started = started_;
  lock.unlock();
  return started ? item->Close() : Error{};
}

}  // namespace quorlane::adapter::inbound
