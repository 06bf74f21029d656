/*
 * Keeps one timer going: Start takes a first reading, and each Poll reads usage, acts if the limit
 * is reached, chooses the next delay and arms the timer again. The mutex covers the timer pointer,
 * the last reading and the last interval.
 */
#include "core/service/oomkiller/adaptive_timer.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>

#include "core/common/log/logger.h"

namespace quorlane::oomkiller {

namespace {
constexpr uint64_t kMiB = 1024 * 1024;
}

std::chrono::nanoseconds NextDelay(const TimerConfig& config, uint64_t usage, uint64_t previous_usage,
                                   std::chrono::nanoseconds last_interval) {
  // The cast turns a wrapped unsigned difference back into a negative number, so falling usage
  // counts as no growth.
  int64_t growth = static_cast<int64_t>(usage - previous_usage);
  if (growth <= 0 || config.checks_before_limit <= 0) return config.max_interval;
  uint64_t headroom = usage < config.memory_limit ? config.memory_limit - usage : 0;
  // With a limit of 1000 MiB, usage rising from 700 to 800 in 1 s leaves 200/100 * 1 s = 2 s; four
  // checks make that 500 ms.
  double until_limit = static_cast<double>(headroom) / static_cast<double>(growth) *
                       static_cast<double>(last_interval.count());
  // Far beyond any interval: saturate rather than overflow the conversion.
  int64_t delay = until_limit >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(until_limit);
  delay /= config.checks_before_limit;
  // Requires min_interval not to exceed max_interval, which NewService checks.
  return std::clamp(std::chrono::nanoseconds(delay), config.min_interval, config.max_interval);
}

uint64_t ProcessMemoryUsage() {
  // RssAnon counts what the heap and the stacks hold resident, idle heap
  // pages included until they are handed back.
  FILE* status = std::fopen("/proc/self/status", "re");
  // An unreadable file or a missing field gives 0, which reads as no usage.
  if (!status) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      kib = std::strtoull(line + 8, nullptr, 10);
      break;
    }
  std::fclose(status);
  return kib * 1024;
}

void ReleaseFreeMemory() { malloc_trim(0); }

AdaptiveTimer::AdaptiveTimer(adapter::LoggerPtr logger, TimerConfig config, MemoryHooks hooks,
                             network::Executor executor)
    : logger_(std::move(logger)), config_(config), hooks_(std::move(hooks)), executor_(std::move(executor)) {
  if (!hooks_.usage) hooks_.usage = ProcessMemoryUsage;
  if (!hooks_.release) hooks_.release = ReleaseFreeMemory;
}

void AdaptiveTimer::Start() {
  std::lock_guard lock(access_);
  if (timer_) return;
  timer_ = std::make_shared<boost::asio::steady_timer>(executor_);
  previous_usage_ = hooks_.usage();
  last_interval_ = config_.min_interval;
  Arm(config_.min_interval);
}

void AdaptiveTimer::Stop() {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(access_);
    // Emptying the member makes a poll that is already queued return without arming again, even if
    // the cancel comes too late.
    timer = std::move(timer_);
  }
  // The timer belongs to its executor's thread: cancel it there.
  if (timer) boost::asio::post(executor_, [timer] { timer->cancel(); });
}

void AdaptiveTimer::Arm(std::chrono::nanoseconds delay) {
  timer_->expires_after(delay);
  // The handler shares ownership of this object and the timer, so both outlive a pending wait.
  timer_->async_wait([self = shared_from_this(), timer = timer_](const boost::system::error_code& ec) {
    self->Poll(ec);
  });
}

void AdaptiveTimer::Poll(const boost::system::error_code& ec) {
  std::lock_guard lock(access_);
  if (ec || !timer_) return;
  uint64_t usage = hooks_.usage();
  uint64_t previous = previous_usage_;
  previous_usage_ = usage;
  std::chrono::nanoseconds delay;
  if (usage >= config_.memory_limit) {
    logger_->Error("memory threshold reached, usage: ", usage / kMiB, " MiB, resetting network");
    // Hooks run with the mutex held, so they must not call Start or Stop on this timer.
    if (hooks_.reset_network) hooks_.reset_network();
    hooks_.release();
    delay = config_.max_interval;
  } else {
    delay = NextDelay(config_, usage, previous, last_interval_);
  }
  last_interval_ = delay;
  Arm(delay);
}

}  // namespace quorlane::oomkiller
