// The watch over a control call's caller: its context ends soon after the
// caller leaves, and not while the caller stays.
#include "helper/caller_watch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/wait_until.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(CallerWatchTest, EndsWhenTheCallerLeaves) {
  std::atomic<bool> gone{false};
  CallerWatch watch([&] { return gone.load(); }, 5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(watch.ctx().Done());
  gone = true;
  EXPECT_TRUE(testutil::WaitUntil([&] { return watch.ctx().Done(); }, 1000ms));
}

TEST(CallerWatchTest, EndingTheWatchEndsItsContextAtOnce) {
  auto start = std::chrono::steady_clock::now();
  quorlane::Context ctx;
  {
    CallerWatch watch([] { return false; }, 10s);
    ctx = watch.ctx();
  }
  EXPECT_TRUE(ctx.Done());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the watcher does not sleep out its period";
}

}  // namespace
}  // namespace corvane
