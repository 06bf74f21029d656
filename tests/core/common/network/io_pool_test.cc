// A pool that starts small: it adds threads while its threads are busy,
// up to its limit, and tells its observers of each thread on that thread;
// bulk copy stages get threads of their own while it may grow, and then
// the least taken ones.
#include "core/common/network/io_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "tests/support/wait_until.h"

namespace quorlane::network {
namespace {

// Keeps a thread busy in short turns, so its own handlers (the pool's
// look at the load among them) still run between them.
void Spin(const Executor& executor, const std::shared_ptr<std::atomic<bool>>& stop) {
  boost::asio::post(executor, [executor, stop] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    if (!stop->load()) Spin(executor, stop);
  });
}

TEST(IoPool, GrowsWhileItsThreadsAreBusyUpToItsLimit) {
  IoPool pool(1, 3);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(pool.MaxSize(), 3u);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  int added = 0, on_own_thread = 0;
  const uint64_t id = pool.AddThreadObserver([&](const Executor& executor) {
    {
      std::lock_guard lock(mu);
      ++added;
      if (OnThreadOf(executor)) ++on_own_thread;
    }
    Spin(executor, stop);
  });
  Spin(pool.At(0), stop);
  // A busy thread may still get little of a loaded machine's CPU in one
  // look; the looks go on while work comes.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        pool.NoteLoad();
        return pool.Size() == 3;
      },
      std::chrono::seconds(20)));
  // The observer runs on each new thread as its first work, soon after.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard lock(mu);
    return added == 2;
  }));
  stop->store(true);
  pool.RemoveThreadObserver(id);
  std::lock_guard lock(mu);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(on_own_thread, 2);
  // Each thread is handed out in turn.
  std::vector<Executor> seen;
  for (size_t i = 0; i < pool.Size(); ++i) seen.push_back(pool.At(i));
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  EXPECT_NE(seen[0], seen[2]);
}

// One saturated loop among idle threads (a thread carrying bulk streams)
// grows the pool although the threads' average is low.
TEST(IoPool, GrowsForOneSaturatedThread) {
  IoPool pool(4, 5);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Spin(pool.At(1), stop);
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        pool.NoteLoad();
        return pool.Size() == 5;
      },
      std::chrono::seconds(20)));
  stop->store(true);
}

TEST(IoPool, ReserveStopsAtTheLimitAndRemovedObserversHearNothing) {
  IoPool pool(1, 2);
  std::atomic<int> heard{0};
  const uint64_t id = pool.AddThreadObserver([&](const Executor&) { ++heard; });
  pool.RemoveThreadObserver(id);
  pool.Reserve(5);
  EXPECT_EQ(pool.Size(), 2u);
  // The new thread runs what is posted to it; the removed observer was
  // not among it.
  std::atomic<bool> ran{false};
  boost::asio::post(pool.At(1), [&] { ran = true; });
  EXPECT_TRUE(testutil::WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(heard.load(), 0);
  // A fixed pool is full from the start.
  IoPool fixed(2);
  EXPECT_EQ(fixed.Size(), 2u);
  EXPECT_EQ(fixed.MaxSize(), 2u);
}

// The stages of two bulk streams, each a reading thread and two later
// stages, as the one-process benchmark's outbound and inbound take them.
TEST(IoPool, BulkStagesTakeThreadsOfTheirOwnWhileThePoolMayGrow) {
  IoPool pool(2, 5);
  const Executor first_reader = pool.At(0);
  pool.HoldStage(first_reader);
  const Executor writer = pool.TakeStage(first_reader);
  const Executor turner = pool.TakeStage(first_reader, writer);
  EXPECT_NE(writer, first_reader);
  EXPECT_NE(turner, first_reader);
  EXPECT_NE(turner, writer);
  EXPECT_EQ(pool.Size(), 3u) << "a thread is added only when every other one has a stage";
  // The second stream reads on a thread already taken: its stages go to
  // new threads up to the limit, then share the least taken one.
  const Executor second_reader = writer;
  pool.HoldStage(second_reader);
  const Executor second_writer = pool.TakeStage(second_reader);
  EXPECT_EQ(pool.Size(), 4u);
  EXPECT_EQ(second_writer, pool.At(3));
  const Executor second_turner = pool.TakeStage(second_reader, second_writer);
  EXPECT_EQ(pool.Size(), 5u);
  EXPECT_EQ(second_turner, pool.At(4));
  const Executor shared = pool.TakeStage(second_reader, second_writer);
  EXPECT_EQ(pool.Size(), 5u);
  EXPECT_TRUE(shared == first_reader || shared == turner || shared == second_turner);
  // A stage given back frees its thread for the next one.
  pool.ReleaseStage(second_turner);
  pool.ReleaseStage(shared);
  EXPECT_EQ(pool.TakeStage(second_reader, second_writer), second_turner);
  // Without a thread besides the two excluded ones there is none.
  IoPool two(2);
  EXPECT_FALSE(two.TakeStage(two.At(0), two.At(1)));
  EXPECT_EQ(two.TakeStage(two.At(0)), two.At(1));
}

}  // namespace
}  // namespace quorlane::network
