/*
 * Runs thread timers against the real clock, covering firing, re-arming, stopping, and destruction
 * from inside the callback. Promises carry each firing to the test thread, and ten-second limits
 * turn a missed one into a failure.
 */
#include "core/experimental/cachefile/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/common/network/task_group.h"

namespace quorlane::cachefile {
namespace {

using std::chrono::milliseconds;

TEST(ThreadTimer, FiresOnceAndAgainAfterReset) {
  std::atomic<int> fired{0};
  std::promise<void> first, second;
  std::unique_ptr<Timer> timer = NewThreadTimer(milliseconds(1), [&] {
    // The count picks the promise: firing 1 completes `first`, firing 2 `second`. A third would
    // throw, since a promise takes one value.
    if (++fired == 1) {
      first.set_value();
    } else {
      second.set_value();
    }
  });
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  timer->Reset(milliseconds(1));
  ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  timer.reset();
  EXPECT_EQ(fired.load(), 2);
}

TEST(ThreadTimer, StoppedTimerIsDestroyedWithoutFiring) {
  std::atomic<bool> fired{false};
  auto timer = NewThreadTimer(std::chrono::hours(1), [&] { fired = true; });
  timer->Stop();
  timer.reset();  // joins its thread
  EXPECT_FALSE(fired.load());
}

TEST(ThreadTimer, MayBeDroppedByItsOwnFunction) {
  const size_t handed = network::HandedOverThreads();
  std::promise<void> done;
  // The callback shares ownership of the slot that holds its timer. The hour's delay keeps it from
  // running before the slot is filled; Reset then brings it forward.
  auto holder = std::make_shared<std::unique_ptr<Timer>>();
  *holder = NewThreadTimer(std::chrono::hours(1), [holder, &done] {
    holder->reset();  // the timer goes away on its own thread
    // Signalled after the drop, so the hand-over count is already settled when the test thread
    // reads it.
    done.set_value();
  });
  (*holder)->Reset(milliseconds(1));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Its thread, which could not join itself, is joined from here.
  EXPECT_EQ(network::HandedOverThreads(), handed + 1);
  network::JoinHandedOverThreads();
  EXPECT_EQ(network::HandedOverThreads(), 0u);
}

}  // namespace
}  // namespace quorlane::cachefile
