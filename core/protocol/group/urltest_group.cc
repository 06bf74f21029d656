/*
 * Measures the members' delays through a test URL and keeps one choice each for TCP and UDP.
 * PostStart spawns a first run and Touch starts the ticker, LoopCheck; both lead to URLTest, which
 * tests the members in parallel, stores the delays and ends in PerformUpdateCheck, where choices
 * change and old connections are interrupted. `checking_` admits one run at a time, `access_`
 * orders task starts against Close, and `runs_` lets Close wait for runs started by outside
 * callers.
 */
#include "core/protocol/group/urltest_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "core/adapter/outbound_tag.h"
#include "core/adapter/pause_manager.h"
#include "core/common/context_asio.h"
#include "core/common/log/logger.h"
#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/experimental/clashapi/server.h"
#include "core/transport/urltest/batch.h"
#include "core/transport/urltest/urltest.h"

namespace quorlane::group {
namespace {

constexpr auto kDefaultInterval = std::chrono::minutes(3);
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(30);
// In milliseconds, like the delays it is added to; a configured tolerance of zero also ends up as
// this value.
constexpr uint16_t kDefaultTolerance = 50;
constexpr auto kTestTimeout = std::chrono::seconds(15);
// How often a paused ticker looks whether the pause has ended.
constexpr auto kPausePoll = std::chrono::milliseconds(200);

// A network name that is not recognised counts as not carried instead of raising an error.
bool Carries(const adapter::Outbound& outbound, const std::string& network) {
  auto n = constant::NetworkFromName(network);
  return n && outbound.HasNetwork(*n);
}

// The registry's history (the wrapper's), else the controller's, else one
// of the group's own.
std::shared_ptr<clashapi::URLTestHistoryStorage> HistoryFrom(const Context& ctx) {
  if (auto history = service::FromContext<clashapi::URLTestHistoryStorage>(ctx)) return history;
  if (auto server = std::dynamic_pointer_cast<clashapi::Server>(service::FromContext<adapter::ClashServer>(ctx)))
    if (auto history = server->HistoryStorage()) return history;
  return std::make_shared<clashapi::HistoryStorage>();
}

}  // namespace

Result<std::unique_ptr<URLTestGroup>> URLTestGroup::New(const Context& ctx, adapter::LoggerPtr logger,
                                                        std::weak_ptr<adapter::OutboundManager> manager,
                                                        std::vector<adapter::OutboundPtr> outbounds,
                                                        URLTestGroupOptions options) {
  // The defaults go in before the comparison, so an interval of 60 minutes with no idle timeout
  // set fails against the default 30. Equal values pass.
  if (options.idle_timeout.count() == 0) options.idle_timeout = kDefaultIdleTimeout;
  if (options.interval.count() == 0) options.interval = kDefaultInterval;
  if (options.idle_timeout < options.interval) return Error::New("interval must be less or equal than idle_timeout");
  if (options.tolerance == 0) options.tolerance = kDefaultTolerance;
  return std::unique_ptr<URLTestGroup>(
      new URLTestGroup(ctx, std::move(logger), std::move(manager), std::move(outbounds), std::move(options)));
}

URLTestGroup::URLTestGroup(const Context& ctx, adapter::LoggerPtr logger,
                           std::weak_ptr<adapter::OutboundManager> manager, std::vector<adapter::OutboundPtr> outbounds,
                           URLTestGroupOptions options)
    : logger_(std::move(logger)),
      manager_(std::move(manager)),
      outbounds_(std::move(outbounds)),
      options_(std::move(options)),
      history_(HistoryFrom(ctx)),
      clock_(service::FromContext<URLTestClock>(ctx)),
      pause_(service::FromContext<adapter::PauseManager>(ctx)),
      executor_(network::IoPoolFromContext(ctx).Next()) {
  // A child context lets `cancel_` end this group's work without ending the caller's context.
  std::tie(ctx_, cancel_) = ctx.WithCancel();
}

// Close may have run already; its `closed_` check makes the second call return at once.
URLTestGroup::~URLTestGroup() { Close(); }

std::chrono::system_clock::time_point URLTestGroup::Now() const {
  return clock_ && clock_->now ? clock_->now() : std::chrono::system_clock::now();
}

void URLTestGroup::PostStart() {
  // Holding the lock across the check and the spawn means that Close either sees this task and
  // waits for it, or has already set `closed_` and no task starts.
  std::lock_guard lock(access_);
  if (closed_) return;
  started_.store(true, std::memory_order_release);
  last_active_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
  tasks_.Spawn(executor_, RunOnce(false));
}

// The order matters: `closed_` stops new tasks, `cancel_` ends the running ones, and only then
// does it wait. The lock is released before waiting because LoopCheck takes it on its way out.
void URLTestGroup::Close() {
  {
    std::lock_guard lock(access_);
    if (closed_) return;
    closed_ = true;
    if (ticker_) ticker_->stop();
    ticker_.reset();
    ticker_running_.store(false, std::memory_order_release);
  }
  cancel_();
  (void)tasks_.Wait();
  std::unique_lock lock(runs_mu_);
  // Runs awaited by outside callers are not in `tasks_`, so they are counted apart. The wait is
  // limited to five seconds and is skipped on an I/O thread, since blocking that thread could hold
  // up the very runs it waits for.
  if (!network::OnIoThread()) runs_idle_.wait_for(lock, std::chrono::seconds(5), [&] { return runs_ == 0; });
}

void URLTestGroup::Touch() {
  if (!started_.load(std::memory_order_acquire)) return;
  // Dials while the ticker runs only note the time, without the lock.
  if (ticker_running_.load(std::memory_order_acquire)) {
    last_active_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(access_);
  if (closed_) return;
  // Looked at again under the lock, because another dial may have started the ticker since the
  // check of the flag above.
  if (ticker_) {
    last_active_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
    return;
  }
  // `last_active_` is deliberately not renewed on this path: LoopCheck reads the old time to see
  // how long the group lay unused.
  auto [ticker_ctx, stop] = ctx_.WithCancel();
  ticker_ = std::make_shared<Ticker>(Ticker{std::move(stop)});
  ticker_running_.store(true, std::memory_order_release);
  tasks_.Spawn(executor_, LoopCheck(ticker_, ticker_ctx));
}

bool URLTestGroup::TickerRunning() const {
  std::lock_guard lock(access_);
  return ticker_ != nullptr;
}

network::Task<void> URLTestGroup::LoopCheck(std::shared_ptr<Ticker> ticker, Context ticker_ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto since_active = [this] {
    return Now() - std::chrono::system_clock::time_point(
                       std::chrono::system_clock::duration(last_active_.load(std::memory_order_relaxed)));
  };
  boost::asio::steady_timer timer(executor_);
  // While the device or the network is paused the ticker stands still; on
  // wake it starts over with a whole period.
  auto sleep = [&](std::chrono::nanoseconds period) -> network::Task<bool> {
    timer.expires_after(period);
    auto tick = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Index 0 means the timer finished first. The context is checked as well, since both can end
    // together, and a stop must win.
    auto which = co_await (std::move(tick) || WaitDone(ticker_ctx));
    co_return which.index() == 0 && !ticker_ctx.Done();
  };
  auto paused = [this] { return pause_ && (pause_->IsDevicePaused() || pause_->IsNetworkPaused()); };
  bool was_paused = false;
  auto wait_wake = [&]() -> network::Task<bool> {
    while (paused()) {
      was_paused = true;
      if (!co_await sleep(kPausePoll)) co_return false;
    }
    co_return true;
  };
  // Stopped by Close, which has forgotten the ticker itself.
  if (!co_await wait_wake()) co_return;
  // After a gap in use longer than the interval the results may be stale, so a test runs at once:
  // with a 3-minute interval and the last use 10 minutes ago it does not wait for the first tick.
  // The time is renewed first, so the idle check below counts from now.
  if (!was_paused && since_active() > options_.interval) {
    last_active_.store(Now().time_since_epoch().count(), std::memory_order_relaxed);
    co_await RunOnce(false);
  }
  for (;;) {
    if (!co_await sleep(options_.interval)) co_return;
    if (paused()) {
      if (!co_await wait_wake()) co_return;
      continue;
    }
    // With the default timeout, a group unused for more than 30 minutes stops testing at the next
    // tick; the next Touch starts a new ticker.
    if (since_active() > options_.idle_timeout) break;
    co_await RunOnce(false);
  }
  std::lock_guard lock(access_);
  // Clears only its own entry; when Close has already reset `ticker_`, there is nothing left to
  // clear.
  if (ticker_ == ticker) {
    ticker_.reset();
    ticker_running_.store(false, std::memory_order_release);
  }
}

network::Task<void> URLTestGroup::RunOnce(bool force) { (void)co_await URLTest(force); }

void URLTestGroup::EnterRun() {
  std::lock_guard lock(runs_mu_);
  ++runs_;
}

void URLTestGroup::LeaveRun() {
  std::lock_guard lock(runs_mu_);
  // Notifies while holding the lock, so Close cannot wake and let the group be destroyed before
  // the notification is done.
  if (--runs_ == 0) runs_idle_.notify_all();
}

network::Task<std::map<std::string, uint16_t>> URLTestGroup::URLTest(bool force) {
  std::map<std::string, uint16_t> table;
  // A caller that comes while a run is in progress gets an empty table at once; it does not wait
  // for that run's results.
  if (checking_.exchange(true, std::memory_order_acq_rel)) co_return table;
  struct RunScope {
    URLTestGroup* group;
    explicit RunScope(URLTestGroup* g) : group(g) { group->EnterRun(); }
    ~RunScope() {
      // `checking_` is cleared before LeaveRun, because once the count reaches zero Close may
      // return and the group may be gone.
      group->checking_.store(false, std::memory_order_release);
      group->LeaveRun();
    }
  } scope(this);

  std::vector<TestItem> items;
  std::set<std::string> handled;
  auto manager = manager_.lock();
  const auto now = Now();
  for (const auto& member : outbounds_) {
    // Members that lead to the same real outbound are tested once. If groups A and B both resolve
    // to x, x gets one test and the table lists it under A, the earlier one.
    std::string real = adapter::OutboundTag(*member);
    if (handled.contains(real)) continue;
    if (!force)
      if (auto result = history_->LoadURLTestHistory(real); result && now - result->time < options_.interval)
        continue;
    handled.insert(real);
    if (auto outbound = manager ? manager->Outbound(real) : nullptr)
      items.push_back(TestItem{member->Tag(), std::move(real), std::move(outbound)});
  }
  // Every test of the run runs on this coroutine's executor, so the table
  // is only ever touched from one thread.
  auto test = [this, &items, &table](size_t i) { return TestOne(items[i], table); };
  co_await urltest::RunLimited(items.size(), urltest::kParallelTests, test);
  // Waits for all the tests, so that the choice compares the results of the whole run.
  PerformUpdateCheck();
  co_return table;
}

network::Task<void> URLTestGroup::TestOne(const TestItem& item, std::map<std::string, uint16_t>& table) {
  // Derived from `ctx_`, so Close ends a test before its timeout does.
  auto [test_ctx, cancel] = ctx_.WithTimeout(kTestTimeout);
  network::DialerPtr dialer = item.outbound;
  auto delay = co_await urltest::URLTest(test_ctx, options_.link, dialer);
  cancel();
  if (!delay) {
    logger_->Debug("outbound ", item.tag, " unavailable: ", delay.error());
    // Dropping the old delay keeps Select from ranking the outbound by a result that no longer
    // holds. History is keyed by the real outbound, the returned table by the member's tag.
    history_->DeleteURLTestHistory(item.real);
    co_return;
  }
  logger_->Debug("outbound ", item.tag, " available: ", *delay, "ms");
  history_->StoreURLTestHistory(item.real, clashapi::URLTestHistory{Now(), *delay});
  table[item.tag] = *delay;
}

size_t URLTestGroup::Selected(const std::string& network) const {
  if (network == "tcp") return selected_tcp_.load(std::memory_order_acquire);
  if (network == "udp") return selected_udp_.load(std::memory_order_acquire);
  return kNone;
}

URLTestGroup::Pick URLTestGroup::Select(const std::string& network) const {
  size_t candidate = kNone;
  // Wider than a delay: a delay plus the tolerance must not wrap round.
  uint32_t best = 0;
  // The current member sets the mark to beat, but only while it has a stored result; without one
  // it gets no advantage over the others.
  if (size_t current = Selected(network); current != kNone)
    if (auto result = history_->LoadURLTestHistory(adapter::OutboundTag(*outbounds_[current]))) {
      candidate = current;
      best = result->delay;
    }
  for (size_t i = 0; i < outbounds_.size(); ++i) {
    if (!Carries(*outbounds_[i], network)) continue;
    auto result = history_->LoadURLTestHistory(adapter::OutboundTag(*outbounds_[i]));
    if (!result) continue;
    // With 120 ms as the mark and a tolerance of 50, a delay of 70 does not win (70 + 50 is not
    // below 120) but 69 does. The rule also holds between members in list order: with no current
    // choice, 100 followed by 60 stays at 100.
    if (best == 0 || uint32_t{result->delay} + options_.tolerance < best) {
      candidate = i;
      best = result->delay;
    }
  }
  if (candidate != kNone) return Pick{candidate, true};
  // With no results to go by, the first member that carries the network serves, marked so that it
  // cannot displace an existing choice.
  for (size_t i = 0; i < outbounds_.size(); ++i)
    if (Carries(*outbounds_[i], network)) return Pick{i, false};
  return Pick{};
}

void URLTestGroup::PerformUpdateCheck() {
  bool replaced = false;
  for (auto* selected : {&selected_tcp_, &selected_udp_}) {
    Pick pick = Select(selected == &selected_tcp_ ? "tcp" : "udp");
    if (pick.index == kNone) continue;
    size_t current = selected->load(std::memory_order_acquire);
    // An empty choice takes any pick, even one made without results; an existing one gives way
    // only to a different member chosen by its result.
    if (current != kNone && !(pick.by_history && pick.index != current)) continue;
    selected->store(pick.index, std::memory_order_release);
    if (current != kNone) replaced = true;
  }
  // Comes after both stores, so connections opened anew find the new choices. A first choice
  // interrupts nothing.
  if (replaced) interrupt_group_->Interrupt(options_.interrupt_external_connections);
}

// Only the stored result goes; the current choice stays at least until the next update check.
void URLTestGroup::Failed(const adapter::Outbound& member) { history_->DeleteURLTestHistory(member.Tag()); }

}  // namespace quorlane::group
