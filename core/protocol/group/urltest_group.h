// The engine of the URL-test group: it tests the members, keeps their
// delays in the shared URL-test history and chooses one member for TCP and
// one for UDP, replacing a choice only for a member faster by more than the
// tolerance. It tests once after the core has started and then on a ticker
// that runs only while the group is in use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/adapter/outbound_manager.h"
#include "core/adapter/pause_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/interrupt/group.h"
#include "core/common/network/task_group.h"
#include "core/experimental/clashapi/history.h"

namespace quorlane::group {

// The wall clock the groups read for use and result ages; a test puts its
// own into the service registry.
struct URLTestClock {
  std::function<std::chrono::system_clock::time_point()> now;
};

struct URLTestGroupOptions {
  std::string link;  // empty: the built-in default URL
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds idle_timeout{0};
  uint16_t tolerance = 0;
  bool interrupt_external_connections = false;
};

class URLTestGroup {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // A member found for a network, and whether a stored result chose it.
  struct Pick {
    size_t index = kNone;
    bool by_history = false;
  };

  // Fails with "interval must be less or equal than idle_timeout".
  static Result<std::unique_ptr<URLTestGroup>> New(const Context& ctx, adapter::LoggerPtr logger,
                                                   std::weak_ptr<adapter::OutboundManager> manager,
                                                   std::vector<adapter::OutboundPtr> outbounds,
                                                   URLTestGroupOptions options);
  ~URLTestGroup();

  // Starts the one test run after the core's start.
  void PostStart();
  // Stops the ticker, cancels the tests in flight and waits for every task
  // of the group to end.
  void Close();
  // Marks use: keeps the ticker running, or starts it.
  void Touch();

  network::Task<std::map<std::string, uint16_t>> URLTest(bool force);

  // The current choice for "tcp" or "udp", or kNone.
  size_t Selected(const std::string& network) const;
  Pick Select(const std::string& network) const;
  const std::vector<adapter::OutboundPtr>& Outbounds() const { return outbounds_; }
  interrupt::Group& Interrupts() { return *interrupt_group_; }
  // Forgets a member's result after a failed dial through it.
  void Failed(const adapter::Outbound& member);
  bool TickerRunning() const;

 private:
  struct Ticker {
    Context::CancelFunc stop;
  };
  struct TestItem {
    std::string tag;   // the member's own tag
    std::string real;  // what it carries traffic through (a group's member)
    adapter::OutboundPtr outbound;
  };
  URLTestGroup(const Context& ctx, adapter::LoggerPtr logger, std::weak_ptr<adapter::OutboundManager> manager,
               std::vector<adapter::OutboundPtr> outbounds, URLTestGroupOptions options);

  std::chrono::system_clock::time_point Now() const;
  network::Task<void> LoopCheck(std::shared_ptr<Ticker> ticker, Context ticker_ctx);
  network::Task<void> RunOnce(bool force);
  network::Task<void> TestOne(const TestItem& item, std::map<std::string, uint16_t>& table);
  void PerformUpdateCheck();
  // Counts the test runs in flight, which run on their callers' tasks.
  void EnterRun();
  void LeaveRun();

  Context ctx_;  // ends at Close: every test and the ticker end with it
  Context::CancelFunc cancel_;
  adapter::LoggerPtr logger_;
  std::weak_ptr<adapter::OutboundManager> manager_;  // it owns the group
  std::vector<adapter::OutboundPtr> outbounds_;
  URLTestGroupOptions options_;
  std::shared_ptr<clashapi::URLTestHistoryStorage> history_;
  std::shared_ptr<URLTestClock> clock_;
  std::shared_ptr<adapter::PauseManager> pause_;
  std::shared_ptr<interrupt::Group> interrupt_group_ = interrupt::Group::Make();
  network::Executor executor_;

  std::atomic<bool> checking_{false};
  std::atomic<size_t> selected_tcp_{kNone};
  std::atomic<size_t> selected_udp_{kNone};
  std::atomic<bool> started_{false};
  std::atomic<int64_t> last_active_{0};  // system_clock ticks

  mutable std::mutex access_;  // ticker_ and closed_
  std::shared_ptr<Ticker> ticker_;
  std::atomic<bool> ticker_running_{false};  // mirrors ticker_ for dials
  bool closed_ = false;

  network::TaskGroup tasks_;
  std::mutex runs_mu_;
  std::condition_variable runs_idle_;
  size_t runs_ = 0;
};

}  // namespace quorlane::group
