// One-shot timers that run a function on a thread of their own and can be
// re-armed; the cache file defers its allocator-state saves with one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorlane::cachefile {

class Timer {
 public:
  virtual ~Timer() = default;
  // Fires once `after` from now, replacing any earlier schedule.
  virtual void Reset(std::chrono::nanoseconds after) = 0;
  // Cancels a pending fire; a running function is not waited for.
  virtual void Stop() = 0;
};

// Makes a timer armed to fire `after` from now.
using TimerFactory = std::function<std::unique_ptr<Timer>(std::chrono::nanoseconds after, std::function<void()> fn)>;

// A timer with a thread of its own; destroying it stops the thread.
std::unique_ptr<Timer> NewThreadTimer(std::chrono::nanoseconds after, std::function<void()> fn);

}  // namespace quorlane::cachefile
