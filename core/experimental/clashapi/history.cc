/*
 * Keeps one result per tag in a map under a reader-writer lock. Stores and deletes release that
 * lock before calling Notify, which takes it again and would otherwise deadlock.
 */
#include "core/experimental/clashapi/history.h"

#include <mutex>

namespace quorlane::clashapi {

std::optional<URLTestHistory> HistoryStorage::LoadURLTestHistory(const std::string& tag) {
  std::shared_lock lock(mu_);
  auto it = results_.find(tag);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void HistoryStorage::StoreURLTestHistory(const std::string& tag, URLTestHistory history) {
  {
    std::unique_lock lock(mu_);
    results_[tag] = history;
  }
  Notify();
}

void HistoryStorage::DeleteURLTestHistory(const std::string& tag) {
  {
    std::unique_lock lock(mu_);
    results_.erase(tag);
  }
  Notify();
}

void HistoryStorage::SetHook(HistoryHook hook) {
  std::unique_lock lock(mu_);
  hook_ = std::move(hook);
}

void HistoryStorage::Close() { SetHook(nullptr); }

void HistoryStorage::Notify() {
  HistoryHook hook;
  {
    std::shared_lock lock(mu_);
    // Copied so that Offer runs without the lock, and so that the subscriber outlives a concurrent
    // Close.
    hook = hook_;
  }
  if (hook) hook->Offer(std::monostate{});
}

}  // namespace quorlane::clashapi
