#include "core/adapter/service/manager.h"

#include <algorithm>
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
    CheckStage(started_, stage_, stage);
    started_ = true;
    stage_ = stage;
    items = services_;
  }
  for (const auto& item : items)
    if (Error err = StartItem(*logger_, item.get(), stage, Label(*item))) return err;
  return {};
}

Error Manager::Close() {
  std::lock_guard lock(access_);
  if (!started_) return {};
  started_ = false;
  auto items = std::exchange(services_, {});
  taskmonitor::Monitor monitor(*logger_, kCloseTimeout);
  std::vector<Error> errors;
  for (const auto& item : items) errors.push_back(CloseItem(*logger_, monitor, item.get(), Label(*item)));
  return Join(std::move(errors));
}

Error Manager::Create(const Context& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
                      std::shared_ptr<option::AnyOptions> options) {
  auto created = registry_->Create(ctx, std::move(logger), tag, type, options);
  if (!created) return created.error();
  std::lock_guard lock(access_);
  return RegisterCreated<Service>(*logger_, started_, std::move(created).value(), tag, services_, service_by_tag_,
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
  auto it = service_by_tag_.find(tag);
  if (it == service_by_tag_.end()) return ErrInvalid();
  ServicePtr item = it->second;
  service_by_tag_.erase(it);
  auto pos = std::find(services_.begin(), services_.end(), item);
  if (pos == services_.end()) AbortMissingFromList(tag);
  services_.erase(pos);
  bool started = started_;
  lock.unlock();
  return started ? item->Close() : Error{};
}

}  // namespace quorlane::adapter::service
