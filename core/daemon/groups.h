// What the wrapper needs of outbound groups beyond adapter::OutboundGroup:
// choosing a selector's member and forcing a URL-test group's test, plus
// the URL-test history and the single-member test of plain groups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/adapter/outbound.h"
#include "core/adapter/outbound_tag.h"
#include "core/common/context.h"
#include "core/common/result.h"
#include "core/daemon/controller.h"

namespace quorlane::daemon {

// A group whose member can be chosen ("selector").
class Selector : public adapter::OutboundGroup {
 public:
  // False for a tag that is not a member.
  virtual bool SelectOutbound(const std::string& tag) = 0;
};

// A group that picks its member by testing them ("urltest").
class URLTestGroup : public adapter::OutboundGroup {
 public:
  // Tests the members (all of them when forced) and re-selects.
  virtual void URLTest(const Context& ctx, bool force) = 0;
};

struct URLTestHistory {
  std::chrono::system_clock::time_point time{};
  uint16_t delay = 0;  // milliseconds
};

// The URL-test results of one core instance, by outbound tag. Every change
// offers a notification to the hook, when one is set.
class URLTestHistoryStorage {
 public:
  std::optional<URLTestHistory> Load(const std::string& tag) const;
  void Store(const std::string& tag, URLTestHistory history);
  void Delete(const std::string& tag);
  void SetHook(std::shared_ptr<NotificationQueue> hook);
  // Drops the hook; later changes notify nobody.
  void Close();

 private:
  void Notify();
  mutable std::shared_mutex mu_;
  std::map<std::string, URLTestHistory> results_;
  std::shared_ptr<NotificationQueue> hook_;
};

// Measures one outbound's delay to the default test address, in ms.
using URLTestFunc = std::function<Result<uint16_t>(const Context& ctx, adapter::Outbound& outbound)>;
// Replaces the tester; an empty one restores the default, which fails with
// "url test is not available in this build".
void SetURLTester(URLTestFunc tester);
URLTestFunc GetURLTester();

}  // namespace quorlane::daemon
