// Idle time-outs driven by timers: activity only stores a time stamp; one
// timer per flow wakes at the earliest moment the flow could be idle and
// re-arms itself when there was activity since. The clock can be replaced
// (ManualClock) so tests can pass minutes in an instant.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/network/conn.h"

namespace quorlane::network {

class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // True when the clock reached `at`; false when cancelled first.
  virtual Task<bool> WaitUntil(TimePoint at) = 0;
  // Thread-safe.
  virtual void Cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual std::unique_ptr<ClockTimer> NewTimer(const Executor& executor) = 0;
};

// The steady clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told; its timers fire on Advance.
class ManualClock : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  static std::shared_ptr<ManualClock> Make() { return std::shared_ptr<ManualClock>(new ManualClock()); }
  TimePoint Now() const override;
  std::unique_ptr<ClockTimer> NewTimer(const Executor& executor) override;
  // Thread-safe: moves time on and wakes the timers that are due.
  void Advance(std::chrono::nanoseconds d);

  struct Waiter;

 private:
  ManualClock() = default;
  friend class ManualTimer;
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

class IdleTimer : public std::enable_shared_from_this<IdleTimer> {
 public:
  // Calls `on_idle` once, on `executor`, when no Touch came for `timeout`.
  static std::shared_ptr<IdleTimer> Start(const Executor& executor, std::shared_ptr<Clock> clock,
                                          std::chrono::nanoseconds timeout, std::function<void()> on_idle);
  ~IdleTimer();
  void Touch() { last_.store(clock_->Now().time_since_epoch().count(), std::memory_order_relaxed); }
  // Thread-safe; on_idle will not be called after Stop returns on the
  // timer's executor.
  void Stop();

 private:
  IdleTimer(std::shared_ptr<Clock> clock, std::chrono::nanoseconds timeout, std::function<void()> on_idle,
            std::unique_ptr<ClockTimer> timer);
  static Task<void> Run(std::shared_ptr<IdleTimer> self);

  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds timeout_;
  std::function<void()> on_idle_;
  std::unique_ptr<ClockTimer> timer_;
  std::atomic<TimePoint::rep> last_{0};
  std::atomic<bool> stopped_{false};
};

// Idle timers alive over all threads (for tests).
int64_t LiveIdleTimers();

}  // namespace quorlane::network
