#include "core/common/taskmonitor/clock.h"

#include <algorithm>
#include <utility>
#include <condition_variable>
#include <map>
#include <thread>

namespace quorlane::taskmonitor {
namespace {

// The steady clock: one detached thread runs every due function in turn.
class SystemClock final : public Clock, public std::enable_shared_from_this<SystemClock> {
 public:
  struct Entry {
    std::function<void()> fn;
    bool armed = true;
    bool running = false;
  };

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      std::thread([this] { Run(); }).detach();
      thread_started_ = true;
    }
    queue_.emplace(Now() + delay, entry);
    cv_.notify_all();
    return std::make_unique<Handle>(this, entry);
  }

 private:
  class Handle final : public Timer {
   public:
    Handle(SystemClock* clock, std::shared_ptr<Entry> entry) : clock_(clock), entry_(std::move(entry)) {}
    bool Stop() override { return clock_->StopEntry(entry_); }

   private:
    SystemClock* clock_;
    std::shared_ptr<Entry> entry_;
  };

  bool StopEntry(const std::shared_ptr<Entry>& entry) {
    std::unique_lock lock(mu_);
    if (entry->armed) {
      entry->armed = false;
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (it->second == entry) {
          queue_.erase(it);
          break;
        }
      return true;
    }
    if (std::this_thread::get_id() != timer_thread_)
      done_cv_.wait(lock, [&] { return !entry->running; });
    return false;
  }

  void Run() {
    std::unique_lock lock(mu_);
    timer_thread_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.begin()->first;
      if (Now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto entry = queue_.begin()->second;
      queue_.erase(queue_.begin());
      entry->armed = false;
      entry->running = true;
      lock.unlock();
      entry->fn();
      lock.lock();
      entry->running = false;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::multimap<TimePoint, std::shared_ptr<Entry>> queue_;
  bool thread_started_ = false;
  std::thread::id timer_thread_;
};

std::mutex& CurrentMutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Clock>& CurrentSlot() {
  // Never destroyed: the timer thread may outlive static destruction.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}

}  // namespace

Clock& CurrentClock() {
  std::lock_guard lock(CurrentMutex());
  return *CurrentSlot();
}

ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(CurrentMutex());
  previous_ = std::exchange(CurrentSlot(), std::move(clock));
}

ScopedClock::~ScopedClock() {
  std::lock_guard lock(CurrentMutex());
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
    auto next = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a->at < b->at; });
    if (next == entries_.end() || (*next)->at > target) break;
    auto entry = *next;
    entry->armed = false;
    now_ = std::max(now_, entry->at);
    lock.unlock();
    entry->fn();
    lock.lock();
  }
  now_ = target;
}

}  // namespace quorlane::taskmonitor
