#include "core/common/network/socket_census.h"

#include <atomic>

#include "core/common/network/idle_memory.h"
#include "core/common/network/io_pool.h"

namespace quorlane::network {
namespace {

std::atomic<int64_t> g_open{0};
// The most open at once since the last fall, and the count at which the
// release after a fall is due (0: none due).
std::atomic<int64_t> g_peak{0};
std::atomic<int64_t> g_second_at{0};

void ReleaseOnThisPool() {
  if (IoPool* pool = IoPoolOfThisThread()) ReleaseIdleConnectionMemory(*pool);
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
  if (peak >= kSocketReleasePeak && open <= peak / 4) {
    // One closing thread takes the fall; the peak starts again from here.
    if (!g_peak.compare_exchange_strong(peak, open, std::memory_order_relaxed)) return;
    g_second_at.store(peak / 32, std::memory_order_relaxed);
    ReleaseOnThisPool();
    return;
  }
  int64_t second = g_second_at.load(std::memory_order_relaxed);
  if (second && open <= second && g_second_at.compare_exchange_strong(second, 0, std::memory_order_relaxed))
    ReleaseOnThisPool();
}

int64_t OpenSockets() { return g_open.load(std::memory_order_relaxed); }

}  // namespace quorlane::network
