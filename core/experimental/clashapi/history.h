// The store of URL-test results that the controller shares with the
// URL-test groups: the latest delay of each outbound tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "core/common/observable/observable.h"

namespace quorlane::clashapi {

struct URLTestHistory {
  std::chrono::system_clock::time_point time;  // when the result was stored
  uint16_t delay = 0;                          // milliseconds
};

using HistoryHook = std::shared_ptr<observable::EventSubscriber<std::monostate>>;

class URLTestHistoryStorage {
 public:
  virtual ~URLTestHistoryStorage() = default;
  virtual std::optional<URLTestHistory> LoadURLTestHistory(const std::string& tag) = 0;
  virtual void StoreURLTestHistory(const std::string& tag, URLTestHistory history) = 0;
  virtual void DeleteURLTestHistory(const std::string& tag) = 0;
  virtual void SetHook(HistoryHook hook) = 0;
  // Drops the hook; later changes notify nobody.
  virtual void Close() = 0;
};

// An in-memory store; each change offers one notification to the hook
// without waiting.
class HistoryStorage final : public URLTestHistoryStorage {
 public:
  std::optional<URLTestHistory> LoadURLTestHistory(const std::string& tag) override;
  void StoreURLTestHistory(const std::string& tag, URLTestHistory history) override;
  void DeleteURLTestHistory(const std::string& tag) override;
  void SetHook(HistoryHook hook) override;
  void Close() override;

 private:
  void Notify();
  std::shared_mutex mu_;
  std::map<std::string, URLTestHistory> results_;
  HistoryHook hook_;
};

}  // namespace quorlane::clashapi
