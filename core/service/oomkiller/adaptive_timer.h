// The memory limiter's poll timer: it checks more often as usage nears the
// limit, and resets the network and returns free memory to the system
// when the limit is reached.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/adapter/registries.h"
#include "core/common/network/conn.h"

namespace quorlane::oomkiller {

struct TimerConfig {
  uint64_t memory_limit = 0;
  uint64_t safety_margin = 0;
  std::chrono::nanoseconds min_interval{0};
  std::chrono::nanoseconds max_interval{0};
  int64_t checks_before_limit = 0;
  bool use_available = false;
};

// The delay before the next poll when the limit is not reached: aims to
// check `checks_before_limit` times before the limit would be hit at the
// growth of the last interval, held between the two intervals.
std::chrono::nanoseconds NextDelay(const TimerConfig& config, uint64_t usage, uint64_t previous_usage,
                                   std::chrono::nanoseconds last_interval);

// What a poll reads and does; the defaults measure and trim this process.
struct MemoryHooks {
  std::function<uint64_t()> usage;
  std::function<void()> release;
  std::function<void()> reset_network;
};

// The anonymous memory this process holds from the system (heap, idle
// heap not yet returned, stacks), in bytes.
uint64_t ProcessMemoryUsage();
// Hands free heap memory back to the system.
void ReleaseFreeMemory();

class AdaptiveTimer : public std::enable_shared_from_this<AdaptiveTimer> {
 public:
  AdaptiveTimer(adapter::LoggerPtr logger, TimerConfig config, MemoryHooks hooks, network::Executor executor);

  // Arms the first poll `min_interval` from now; nothing when running.
  void Start();
  // Stops polling; waits for a poll that runs.
  void Stop();

 private:
  void Arm(std::chrono::nanoseconds delay);
  void Poll(const boost::system::error_code& ec);

  adapter::LoggerPtr logger_;
  TimerConfig config_;
  MemoryHooks hooks_;
  network::Executor executor_;
  std::mutex access_;
  std::shared_ptr<boost::asio::steady_timer> timer_;  // null when stopped
  uint64_t previous_usage_ = 0;
  std::chrono::nanoseconds last_interval_{0};
};

}  // namespace quorlane::oomkiller
