#include "core/daemon/groups.h"

#include <mutex>

namespace quorlane::daemon {

std::optional<URLTestHistory> URLTestHistoryStorage::Load(const std::string& tag) const {
  std::shared_lock lock(mu_);
  auto it = results_.find(tag);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void URLTestHistoryStorage::Store(const std::string& tag, URLTestHistory history) {
  {
    std::unique_lock lock(mu_);
    results_[tag] = history;
  }
  Notify();
}

void URLTestHistoryStorage::Delete(const std::string& tag) {
  {
    std::unique_lock lock(mu_);
    results_.erase(tag);
  }
  Notify();
}

void URLTestHistoryStorage::SetHook(std::shared_ptr<NotificationQueue> hook) {
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

void URLTestHistoryStorage::Close() { SetHook(nullptr); }

void URLTestHistoryStorage::Notify() {
  std::shared_ptr<NotificationQueue> hook;
  {
    std::shared_lock lock(mu_);
    hook = hook_;
  }
  if (hook) hook->Offer(Notification{});
}

namespace {
std::mutex tester_mu;
URLTestFunc& Tester() {
  static URLTestFunc tester;
  return tester;
}
}  // namespace

void SetURLTester(URLTestFunc tester) {
  std::lock_guard lock(tester_mu);
  Tester() = std::move(tester);
}

URLTestFunc GetURLTester() {
  std::lock_guard lock(tester_mu);
  if (Tester()) return Tester();
  return [](const Context&, adapter::Outbound&) -> Result<uint16_t> {
    return Error::New("url test is not available in this build");
  };
}

}  // namespace quorlane::daemon
