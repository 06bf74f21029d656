/*
 * Runs a callback once a flow has been quiet for a set time, on a clock that can be real or moved
 * by hand. The Run loop works out the due time from the last Touch, sleeps until then through a
 * ClockTimer and looks again, so Touch itself re-arms nothing. SteadyTimer sleeps on real time,
 * while ManualTimer parks on a timer with no real expiry until ManualClock's Advance wakes it.
 * Cancels and wake-ups are posted to the timer's executor.
 */
#include "core/common/network/idle.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/network/task_group.h"

namespace quorlane::network {

namespace asio = boost::asio;

namespace {

std::atomic<int64_t> g_live_idle_timers{0};

class SteadyTimer final : public ClockTimer {
 public:
  explicit SteadyTimer(const Executor& executor) : state_(std::make_shared<State>(executor)) {}
  Task<bool> WaitUntil(TimePoint at) override {
    // The coroutine keeps its own reference, so the state outlives a SteadyTimer destroyed during
    // the wait.
    auto state = state_;
    if (state->cancelled) co_return false;
    state->timer.expires_at(at);
    auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec && !state->cancelled;
  }
  void Cancel() override {
    asio::post(state_->timer.get_executor(), [state = state_] {
      // Cancelling an asio timer ends only waits already pending; the flag also stops a WaitUntil
      // that begins later.
      state->cancelled = true;
      state->timer.cancel();
    });
  }

 private:
  struct State {
    explicit State(const Executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<ClockTimer> NewTimer(const Executor& executor) override {
    return std::make_unique<SteadyTimer>(executor);
  }
};

}  // namespace

int64_t LiveIdleTimers() { return g_live_idle_timers.load(std::memory_order_relaxed); }

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<Steady>();
  return clock;
}

struct ManualClock::Waiter {
  explicit Waiter(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  TimePoint at{};
  bool cancelled = false;
};

class ManualTimer final : public ClockTimer {
 public:
  ManualTimer(std::shared_ptr<ManualClock> clock, const Executor& executor)
      : clock_(std::move(clock)), waiter_(std::make_shared<ManualClock::Waiter>(executor)) {
    std::lock_guard lock(clock_->mu_);
    clock_->waiters_.push_back(waiter_);
  }
  Task<bool> WaitUntil(TimePoint at) override {
    waiter_->at = at;
    // A wake-up is only a reason to look again: the manual clock, not the asio timer, decides
    // whether `at` has come.
    while (!waiter_->cancelled && clock_->Now() < at) {
      waiter_->timer.expires_at(asio::steady_timer::time_point::max());
      co_await waiter_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return !waiter_->cancelled;
  }
  void Cancel() override {
    asio::post(waiter_->timer.get_executor(), [w = waiter_] {
      w->cancelled = true;
      w->timer.cancel();
    });
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualClock::Waiter> waiter_;
};

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::unique_ptr<ClockTimer> ManualClock::NewTimer(const Executor& executor) {
  return std::make_unique<ManualTimer>(shared_from_this(), executor);
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    // Also sweeps out waiters whose timer is gone. Live ones stay listed even when due, since the
    // same timer may wait again.
    std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& weak) {
      auto w = weak.lock();
      if (!w) return true;
      if (w->at <= now_) due.push_back(std::move(w));
      return false;
    });
  }
  for (auto& w : due) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

IdleTimer::IdleTimer(std::shared_ptr<Clock> clock, std::chrono::nanoseconds timeout, std::function<void()> on_idle,
                     std::unique_ptr<ClockTimer> timer)
    : clock_(std::move(clock)), timeout_(timeout), on_idle_(std::move(on_idle)), timer_(std::move(timer)) {
  g_live_idle_timers.fetch_add(1, std::memory_order_relaxed);
}

IdleTimer::~IdleTimer() { g_live_idle_timers.fetch_sub(1, std::memory_order_relaxed); }

std::shared_ptr<IdleTimer> IdleTimer::Start(const Executor& executor, std::shared_ptr<Clock> clock,
                                            std::chrono::nanoseconds timeout, std::function<void()> on_idle) {
  // Made before `clock` is moved into the new object below.
  auto timer = clock->NewTimer(executor);
  std::shared_ptr<IdleTimer> self(new IdleTimer(std::move(clock), timeout, std::move(on_idle), std::move(timer)));
  // `last_` starts at zero and a ManualClock at one hour, so without this a one-minute time-out
  // would be due at once.
  self->Touch();
  SpawnConnectionTask(executor, Run(self));
  return self;
}

void IdleTimer::Stop() {
  if (stopped_.exchange(true)) return;
  timer_->Cancel();
}

Task<void> IdleTimer::Run(std::shared_ptr<IdleTimer> self) {
  while (!self->stopped_.load()) {
    TimePoint last{TimePoint::duration(self->last_.load(std::memory_order_relaxed))};
    // With a 30 s time-out and a Touch at 100 s, due is 130 s. A Touch at 120 s leaves the sleep
    // alone; the wake at 130 s then finds due at 150 s and sleeps again.
    TimePoint due = last + std::chrono::duration_cast<TimePoint::duration>(self->timeout_);
    if (self->clock_->Now() >= due) {
      // The exchange lets either Stop or the expiry win, so the callback does not start once Stop
      // has set the flag first.
      if (!self->stopped_.exchange(true)) {
        auto fn = std::move(self->on_idle_);
        if (fn) fn();
      }
      break;
    }
    if (!co_await self->timer_->WaitUntil(due)) break;
  }
  // Frees what the callback captured as soon as the loop ends, even if others still hold the
  // timer.
  self->on_idle_ = nullptr;
}

}  // namespace quorlane::network
