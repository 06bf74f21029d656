// Waiting in tests for something another thread does: the condition is
// checked every few milliseconds until it holds or the limit passes, so a
// test takes as long as the event and no longer, and a lost event fails it
// instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace testutil {

inline constexpr std::chrono::milliseconds kWaitLimit{5000};

// True as soon as `done()` is; false when it still is not after `limit`.
template <typename Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = kWaitLimit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testutil
