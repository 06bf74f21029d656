#include "core/experimental/cachefile/timer.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/common/network/task_group.h"

namespace quorlane::cachefile {

namespace {

using Clock = std::chrono::steady_clock;

// Shared with the thread, so the thread may outlive the timer object when
// the timer is dropped by its own function.
struct TimerState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> due;
  bool quit = false;
  std::function<void()> fn;
};

class ThreadTimer final : public Timer {
 public:
  ThreadTimer(std::chrono::nanoseconds after, std::function<void()> fn) : state_(std::make_shared<TimerState>()) {
    state_->fn = std::move(fn);
    thread_ = std::thread([state = state_] { Run(*state); });
    // Armed only now, so the function never runs before the timer is whole.
    Reset(after);
  }
  ~ThreadTimer() override {
    {
      std::lock_guard lock(state_->mu);
      state_->quit = true;
      state_->cv.notify_all();
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      network::HandOverThread(std::move(thread_));
    } else {
      thread_.join();
    }
  }
  // Notifies under the lock: once the lock is released, the function may
  // run and drop this timer.
  void Reset(std::chrono::nanoseconds after) override {
    {
      std::lock_guard lock(state_->mu);
      state_->due = Clock::now() + after;
      state_->cv.notify_all();
    }
  }
  void Stop() override {
    {
      std::lock_guard lock(state_->mu);
      state_->due.reset();
      state_->cv.notify_all();
    }
  }

 private:
  static void Run(TimerState& state) {
    std::unique_lock lock(state.mu);
    while (!state.quit) {
      if (!state.due) {
        state.cv.wait(lock);
        continue;
      }
      if (Clock::now() < *state.due) {
        state.cv.wait_until(lock, *state.due);
        continue;
      }
      state.due.reset();
      auto fn = state.fn;
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::shared_ptr<TimerState> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Timer> NewThreadTimer(std::chrono::nanoseconds after, std::function<void()> fn) {
  return std::make_unique<ThreadTimer>(after, std::move(fn));
}

}  // namespace quorlane::cachefile
