// The clock of the lifecycle code: the current time and one-shot timers
// that run a function on the timer task after a delay. Elapsed logging and
// the task monitor use it; tests swap in a manual clock so slow steps need
// no real waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quorlane::taskmonitor {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A handle of one armed timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // Disarms the timer. True when it had not fired; false once its function
  // ran (a function that is running is waited for, unless Stop is called
  // from that function itself).
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs `fn` once, on the clock's own task, after `delay`.
  virtual std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

// The clock in force: the steady clock on the I/O pool's timers, unless a test
// installed another.
Clock& CurrentClock();

// Installs `clock` for as long as the object lives (tests only).
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

// A clock that moves only when told; due timers run inside Advance, on the
// calling thread, in the order of their deadlines.
class ManualClock : public Clock {
 public:
  TimePoint Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;
  void Advance(Duration d);

  struct Entry;

 private:
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace quorlane::taskmonitor
