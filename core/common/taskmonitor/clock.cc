/*
 * Supplies the current time and one-shot timers, either from the steady clock and the I/O pool or
 * from a manual clock that moves when Advance is called. CurrentClock returns whichever clock is
 * in a process-wide slot, and ScopedClock swaps that slot for its own lifetime. In both clocks a
 * timer's `armed` flag, changed under a mutex, is claimed either by firing or by Stop, so a
 * callback runs at most once and not after Stop has returned true.
 */
#include "core/common/taskmonitor/clock.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <thread>
#include <utility>

#include "core/common/network/io_pool.h"

namespace quorlane::taskmonitor {
namespace {

// The steady clock. Its timers are timers of the process's I/O pool, so
// the clock has no thread of its own and nothing of it runs once every
// timer has fired or been stopped.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>(network::IoPoolFromContext(Context::Background()).Next());
    entry->fn = std::move(fn);
    entry->timer.expires_after(delay);
    // The wait shares ownership of the entry, so the entry survives its Handle. A cancelled wait
    // calls Fire as well, which returns because `armed` is already false.
    entry->timer.async_wait([entry](const boost::system::error_code&) { entry->Fire(); });
    return std::make_unique<Handle>(entry);
  }

 private:
  struct Entry {
    explicit Entry(const network::Executor& executor) : timer(executor) {}

    void Fire() {
      std::unique_lock lock(mu);
      if (!armed) return;
      armed = false;
      running = true;
      runner = std::this_thread::get_id();
      // The callback runs unlocked so that it can stop its own timer without deadlock.
      lock.unlock();
      fn();
      lock.lock();
      running = false;
      // Frees what the callback captured even while a Handle still holds the entry.
      fn = nullptr;
      done.notify_all();
    }
    static bool Stop(const std::shared_ptr<Entry>& self) {
      std::unique_lock lock(self->mu);
      if (self->armed) {
        self->armed = false;
        // The timer belongs to its thread: the cancel runs there, and the
        // cancelled wait then drops the reference it holds.
        boost::asio::post(self->timer.get_executor(), [self] { self->timer.cancel(); });
        return true;
      }
      return self->WaitRunning(lock);
    }
    bool WaitRunning(std::unique_lock<std::mutex>& lock) {
      // Stop waits for a callback running on another thread, so the caller must not hold a lock
      // that callback needs. From within the callback, waiting would never end, so it returns at
      // once.
      if (runner != std::this_thread::get_id()) done.wait(lock, [&] { return !running; });
      return false;
    }

    boost::asio::steady_timer timer;
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable done;
    bool armed = true;
    bool running = false;
    std::thread::id runner;
  };

  class Handle final : public Timer {
   public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    bool Stop() override { return Entry::Stop(entry_); }

   private:
    std::shared_ptr<Entry> entry_;
  };
};

std::mutex& CurrentMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Clock>& CurrentSlot() {
  // Never destroyed: timers of the process's pool may outlive static
  // destruction.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}

}  // namespace

Clock& CurrentClock() {
  std::lock_guard lock(CurrentMutex());
  // The reference outlives the lock; it must not be used after the clock has left the slot and
  // been released.
  return *CurrentSlot();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(CurrentMutex());
  previous_ = std::exchange(CurrentSlot(), std::move(clock));
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(CurrentMutex());
  // Nested scopes must end in reverse order, or an older clock is put back over a newer one.
  CurrentSlot() = std::move(previous_);
}

struct ManualClock::Entry {
  TimePoint at;
  std::function<void()> fn;
  bool armed = true;
};

namespace {
class ManualHandle final : public Timer {
 public:
  ManualHandle(std::mutex* mu, std::shared_ptr<ManualClock::Entry> entry) : mu_(mu), entry_(std::move(entry)) {}
  bool Stop() override;

 private:
  // Points at the clock's own mutex, so the ManualClock must outlive any call to Stop.
  std::mutex* mu_;
  std::shared_ptr<ManualClock::Entry> entry_;
};
}  // namespace

bool ManualHandle::Stop() {
  std::lock_guard lock(*mu_);
  return std::exchange(entry_->armed, false);
}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration delay, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  std::lock_guard lock(mu_);
  // Even a zero delay does not fire here; it waits for the next Advance.
  entry->at = now_ + delay;
  entry->fn = std::move(fn);
  entries_.push_back(entry);
  return std::make_unique<ManualHandle>(&mu_, entry);
}

void ManualClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + d;
  for (;;) {
    std::erase_if(entries_, [](const auto& e) { return !e->armed; });
    auto next =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a->at < b->at; });
    if (next == entries_.end() || (*next)->at > target) break;
    // Keeps the entry alive while unlocked, when the callback may add timers or stop others. Equal
    // times fire in the order they were added.
    auto entry = *next;
    entry->armed = false;
    // The callback sees its due time as Now, so a rearmed timer counts from there. Advancing 10 s
    // over a timer due at 3 s that rearms for 4 s fires it at 3 and 7; 11 stays pending.
    now_ = std::max(now_, entry->at);
    lock.unlock();
    entry->fn();
    lock.lock();
  }
  now_ = target;
}

}  // namespace quorlane::taskmonitor
