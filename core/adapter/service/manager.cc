/*
 * Keeps the running list of services and an index by tag, both guarded by one lock along with the
 * started flag and stage. Creation goes through the registry, and the start stages then run over
 * the list.
 */
#include "core/adapter/service/manager.h"

#include <utility>

#include "core/adapter/manager_util.h"

namespace quorlane::adapter::service {

std::string Label(const Service& service) { return ItemLabel("service", service.Type(), service.Tag()); }

Manager::Manager(LoggerPtr logger, std::shared_ptr<ServiceRegistry> registry)
    : logger_(std::move(logger)), registry_(std::move(registry)) {}

Error Manager::Start(StartStage stage) {
  std::vector<ServicePtr> items;
  {
    std::lock_guard lock(access_);
    // Checked before the new stage overwrites the old one, which it is compared with.
    CheckStage(started_, stage_, stage);
    started_ = true;
    stage_ = stage;
    items = services_;
  }
  // Works on the copied list with the lock released, so lookups are not held up while services
  // start.
  return StartEach(*logger_, items, stage, [](const Service& x) { return Label(x); });
}

Error Manager::Close() {
  std::lock_guard lock(access_);
  // A repeated close, or one before any start, does nothing. Past this point the lock stays held
  // while the services close.
  if (!started_) return {};
  started_ = false;
  return CloseAll(*logger_, std::exchange(services_, {}), [](const Service& x) { return Label(x); });
}

Error Manager::Create(const Context& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
                      std::shared_ptr<option::AnyOptions> options) {
  // Built before the lock is taken, so a slow constructor does not block the manager.
  auto created = registry_->Create(ctx, std::move(logger), tag, type, options);
  if (!created) return created.error();
  std::lock_guard lock(access_);
  return RegisterCreated(*logger_, started_, std::move(created).value(), tag, services_, service_by_tag_,
                                  [](const Service& x) { return Label(x); });
}

ServicePtr Manager::Get(const std::string& tag) const {
  std::lock_guard lock(access_);
  auto it = service_by_tag_.find(tag);
  return it == service_by_tag_.end() ? nullptr : it->second;
}

std::vector<ServicePtr> Manager::Services() const {
  std::lock_guard lock(access_);
  return services_;
}

Error Manager::Remove(const std::string& tag) {
  std::unique_lock lock(access_);
  ServicePtr item = Unregister(tag, services_, service_by_tag_);
  if (!item) return ErrInvalid();
  // Read while still locked; the service is then closed unlocked, and only if the manager had
  // started.
  bool started = started_;
  lock.unlock();
  return started ? item->Close() : Error{};
}

}  // namespace quorlane::adapter::service
