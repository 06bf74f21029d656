/*
 * Exercises a tree of contexts in which values and cancellation travel from parent to child and
 * not back. A context ends by its cancel function, by its deadline or with its parent, and Err
 * tells cancellation from an expired deadline. Callbacks registered with OnDone last as long as
 * the returned registration is held, so the tests keep it in a variable. The last test drives the
 * coroutine form on an io_context.
 */
#include "core/common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>
#include <vector>

#include "core/common/context_asio.h"
#include "tests/support/wait_until.h"

namespace quorlane {
namespace {

using namespace std::chrono_literals;

struct Name {
  std::string text;
};

TEST(Context, ValuesAreScopedToTheChain) {
  Context root = Context::Background();
  Context a = root.WithValue(std::make_shared<Name>(Name{"a"}));
  Context b = a.WithValue(std::make_shared<Name>(Name{"b"}));
  EXPECT_EQ(root.Value<Name>(), nullptr);
  EXPECT_EQ(a.Value<Name>()->text, "a");
  // Both contexts hold a Name; the lookup takes the nearest one, so b hides the value of a without
  // changing it.
  EXPECT_EQ(b.Value<Name>()->text, "b");
  EXPECT_EQ(b.Value<int>(), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithValue(std::make_shared<int>(1)).WithCancel();
  int fired = 0;
  auto reg = child.OnDone([&] { ++fired; });
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  // Cancelling again is allowed and must not run the callback a second time.
  cancel_child();
  EXPECT_EQ(fired, 1);

  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Done());
  int late = 0;
  auto reg2 = other.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

TEST(Context, ReleasedRegistrationNeverRuns) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool fired = false;
  {
    // The registration is dropped at the end of this block, which withdraws the callback before
    // the cancel below.
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  // Atomic because the deadline callback may run on another thread while this one polls the flag.
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  testutil::WaitUntil([&] { return fired.load(); });
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  // A child cannot extend its parent's deadline.
  Context::Clock::time_point parent_deadline, child_deadline;
  ASSERT_TRUE(ctx.Deadline(&parent_deadline));
  auto [child, c2] = ctx.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline(&child_deadline));
  // One hour was asked for, but the parent's 20 ms deadline is earlier and wins. It has already
  // passed, so the child starts out ended.
  EXPECT_EQ(child_deadline, parent_deadline);
  EXPECT_TRUE(child.Done());
}

// The deadline thread sleeps until the earliest deadline: one set later but
// due sooner must still wake it, and a context cancelled (or dropped)
// before its deadline must not hold back the ones after it.
TEST(Context, DeadlinesEndInTheirOwnTime) {
  auto [late, cancel_late] = Context::Background().WithTimeout(1h);
  auto [dropped, cancel_dropped] = Context::Background().WithTimeout(30ms);
  auto [soon, cancel_soon] = Context::Background().WithTimeout(60ms);
  cancel_dropped();
  { auto gone = Context::Background().WithTimeout(20ms); }
  testutil::WaitUntil([&] { return soon.Done(); });
  EXPECT_TRUE(soon.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(dropped.Err().Is(ErrCanceled()));
  EXPECT_FALSE(late.Done());
}

TEST(Context, CoroutineWakesOnCancel) {
  boost::asio::io_context io;
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool woke = false;
  boost::asio::co_spawn(
      io,
      [&, c = ctx]() -> boost::asio::awaitable<void> {
        co_await WaitDone(c);
        woke = true;
      },
      boost::asio::detached);
  io.run_for(10ms);
  EXPECT_FALSE(woke);
  cancel();
  // An io_context that has stopped returns from run at once, so any stopped state left by the
  // first run is cleared before the second.
  io.restart();
  io.run_for(1s);
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace quorlane
