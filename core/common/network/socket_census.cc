#include "core/common/network/socket_census.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/common/network/idle_memory.h"
#include "core/common/network/io_pool.h"

namespace quorlane::network {
namespace {

std::atomic<int64_t> g_open{0};
// The most open at once since the last fall.
std::atomic<int64_t> g_peak{0};

// Releases now, and again once the burst's last connections, which close
// after the fall, have gone too.
void ReleaseOnThisPool() {
  IoPool* pool = IoPoolOfThisThread();
  if (!pool) return;
  ReleaseIdleConnectionMemory(*pool);
  auto again = std::make_shared<boost::asio::steady_timer>(pool->At(0), kSocketReleaseAgainAfter);
  again->async_wait([again, pool](const boost::system::error_code& ec) {
    if (!ec) ReleaseIdleConnectionMemory(*pool);
  });
}

}  // namespace

void CountSocketOpened() {
  const int64_t open = g_open.fetch_add(1, std::memory_order_relaxed) + 1;
  for (int64_t peak = g_peak.load(std::memory_order_relaxed);
       open > peak && !g_peak.compare_exchange_weak(peak, open, std::memory_order_relaxed);) {
  }
}

void CountSocketClosed() {
  const int64_t open = g_open.fetch_sub(1, std::memory_order_relaxed) - 1;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  if (peak < kSocketReleasePeak || open > peak / 4) return;
  // One closing thread takes the fall; the peak starts again from here.
  if (g_peak.compare_exchange_strong(peak, open, std::memory_order_relaxed)) ReleaseOnThisPool();
}

int64_t OpenSockets() { return g_open.load(std::memory_order_relaxed); }

}  // namespace quorlane::network
