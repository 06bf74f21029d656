// The DNS connection pool: dial sharing in shared mode, the dial bound and
// the idle order in ordered mode, generations, and a stress run of many
// threads acquiring, releasing, invalidating and resetting at once (built
// with ThreadSanitizer in the sanitizer configuration).
#include "core/dns/transport/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <random>
#include <thread>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::dns {
namespace {

namespace asio = boost::asio;

struct FakeConn {
  int id = 0;
  std::atomic<bool> lent{false};
  std::atomic<int> closes{0};
};
using FakePtr = std::shared_ptr<FakeConn>;
using Pool = ConnPool<FakePtr>;

// Counts dials and holds them until opened (or gives way at once).
class Dials {
 public:
  Pool::DialFunc Func(bool fail = false) {
    return [this, fail](Context ctx) { return Dial(std::move(ctx), fail); };
  }
  void Open() { gate_.Set(); }
  int started() const { return started_.load(); }
  int max_running() const { return max_running_.load(); }
  std::vector<FakePtr> Made() {
    std::lock_guard lock(mu_);
    return made_;
  }
  bool hold = true;

 private:
  network::Task<Result<FakePtr>> Dial(Context ctx, bool fail) {
    ++started_;
    const int now = ++running_;
    for (int seen = max_running_.load(); seen < now && !max_running_.compare_exchange_weak(seen, now);) {
    }
    if (hold) co_await gate_.Wait(ctx);
    --running_;
    if (Error err = ctx.Err()) co_return err;
    if (fail) co_return Error::New("dial failed");
    auto conn = std::make_shared<FakeConn>();
    std::lock_guard lock(mu_);
    conn->id = int(made_.size()) + 1;
    made_.push_back(conn);
    co_return conn;
  }
  Signal gate_;
  std::atomic<int> started_{0}, running_{0}, max_running_{0};
  std::mutex mu_;
  std::vector<FakePtr> made_;
};

Pool::Options Options(ConnPoolMode mode, int max_inflight) {
  return {mode, max_inflight, [](const FakePtr& c) { return c && c->closes.load() == 0; },
          [](const FakePtr& c, const Error&) { ++c->closes; }};
}

template <typename T>
bool Ready(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}
// Waits until `cond` holds, for at most two seconds.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 200 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

class ConnPoolTest : public ::testing::Test {
 protected:
  std::future<Result<Pool::Lease>> Acquire(Pool& pool, Context ctx, Pool::DialFunc dial) {
    auto promise = std::make_shared<std::promise<Result<Pool::Lease>>>();
    auto future = promise->get_future();
    auto run = [](Pool* pool, Context ctx, Pool::DialFunc dial,
                  std::shared_ptr<std::promise<Result<Pool::Lease>>> promise) -> network::Task<void> {
      promise->set_value(co_await pool->Acquire(std::move(ctx), std::move(dial)));
    };
    asio::co_spawn(io_.io(), run(&pool, std::move(ctx), std::move(dial), std::move(promise)), asio::detached);
    return future;
  }
  nettest::IoThread io_;
  Dials dials_;
};

TEST_F(ConnPoolTest, SharedCallersShareOneDialAndOneOfThemIsFirst) {
  Pool pool(Options(ConnPoolMode::kShared, 0));
  auto a = Acquire(pool, Context(), dials_.Func());
  auto b = Acquire(pool, Context(), dials_.Func());
  ASSERT_TRUE(Eventually([&] { return dials_.started() == 1; }));
  dials_.Open();
  auto la = a.get(), lb = b.get();
  ASSERT_TRUE(la.ok() && lb.ok());
  EXPECT_EQ(la->conn, lb->conn);
  EXPECT_NE(la->first, lb->first);
  EXPECT_EQ(dials_.started(), 1);
  (void)pool.Close();
  EXPECT_EQ(la->conn->closes.load(), 1);
}

TEST_F(ConnPoolTest, SharedStarterGivingUpLeavesTheOthersToDialThemselves) {
  Pool pool(Options(ConnPoolMode::kShared, 0));
  auto [starter_ctx, cancel] = Context().WithCancel();
  auto starter = Acquire(pool, starter_ctx, dials_.Func());
  ASSERT_TRUE(Eventually([&] { return dials_.started() == 1; }));
  auto other = Acquire(pool, Context(), dials_.Func());
  cancel();
  auto failed = starter.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "context canceled");
  ASSERT_TRUE(Eventually([&] { return dials_.started() == 2; }));
  dials_.Open();
  auto lease = other.get();
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  EXPECT_TRUE(lease->first);
  (void)pool.Close();
}

TEST_F(ConnPoolTest, SharedResetAndCloseWakeWaiters) {
  Pool pool(Options(ConnPoolMode::kShared, 0));
  auto starter = Acquire(pool, Context(), dials_.Func());
  ASSERT_TRUE(Eventually([&] { return dials_.started() == 1; }));
  auto waiter = Acquire(pool, Context(), dials_.Func());
  pool.Reset();  // the dial is cancelled; both move to the new generation
  ASSERT_TRUE(Eventually([&] { return dials_.started() >= 2; }));
  (void)pool.Close();
  for (auto* f : {&starter, &waiter}) {
    auto lease = f->get();
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().Text(), "use of closed network connection");
  }
  EXPECT_TRUE(dials_.Made().empty());
}

TEST_F(ConnPoolTest, OrderedPoolBoundsDialsAndLendsTheOldestIdleFirst) {
  Pool pool(Options(ConnPoolMode::kOrdered, 8));
  std::vector<std::future<Result<Pool::Lease>>> first;
  for (int i = 0; i < 9; ++i) first.push_back(Acquire(pool, Context(), dials_.Func()));
  ASSERT_TRUE(Eventually([&] { return dials_.started() == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dials_.started(), 8);  // the ninth waits for a slot
  dials_.Open();
  std::vector<FakePtr> lent;
  for (auto& f : first) {
    auto lease = f.get();
    ASSERT_TRUE(lease.ok());
    EXPECT_TRUE(lease->first);
    lent.push_back(lease->conn);
  }
  EXPECT_EQ(dials_.started(), 9);
  EXPECT_LE(dials_.max_running(), 8);
  // Released A then B: A is lent next, then B, then a new dial.
  pool.Release(lent[3], true);
  pool.Release(lent[5], true);
  for (const FakePtr& want : {lent[3], lent[5]}) {
    auto lease = Acquire(pool, Context(), dials_.Func()).get();
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(lease->conn, want);
    EXPECT_FALSE(lease->first);
  }
  // A failed connection is closed; one lent before a reset is closed when
  // given back; invalidating one of an earlier generation does nothing more.
  pool.Release(lent[0], false);
  EXPECT_EQ(lent[0]->closes.load(), 1);
  pool.Reset();
  EXPECT_EQ(lent[1]->closes.load(), 1);  // the reset closed it under its user
  pool.Release(lent[1], true);
  pool.Invalidate(lent[2], Error::New("late"));
  EXPECT_EQ(lent[2]->closes.load(), 1);
  auto fresh = Acquire(pool, Context(), dials_.Func()).get();
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->first);
  EXPECT_FALSE(pool.Close());
  EXPECT_FALSE(pool.Close());
  auto closed = Acquire(pool, Context(), dials_.Func()).get();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text(), "use of closed network connection");
}

TEST_F(ConnPoolTest, OrderedDialFailureFreesItsSlot) {
  Pool pool(Options(ConnPoolMode::kOrdered, 1));
  dials_.hold = false;
  auto failed = Acquire(pool, Context(), dials_.Func(true)).get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "dial failed");
  auto lease = Acquire(pool, Context(), dials_.Func()).get();
  EXPECT_TRUE(lease.ok());
  (void)pool.Close();
}

// Threads of four executors borrow, give back, evict and reset at once.
// A connection is never lent to two callers, dials stay within the bound,
// and every connection is closed once the pool is.
TEST(ConnPoolStressTest, ManyThreadsNeverShareALentConnection) {
  for (ConnPoolMode mode : {ConnPoolMode::kOrdered, ConnPoolMode::kShared}) {
    Pool pool(Options(mode, 8));
    Dials dials;
    dials.hold = false;
    std::atomic<int> shared_violations{0}, errors{0};
    std::vector<std::unique_ptr<nettest::IoThread>> threads;
    for (int i = 0; i < 4; ++i) threads.push_back(std::make_unique<nettest::IoThread>());
    auto worker = [&](unsigned seed) -> network::Task<void> {
      std::minstd_rand random(seed);
      for (int round = 0; round < 300; ++round) {
        Pool::DialFunc dial = dials.Func();
        auto lease = co_await pool.Acquire(Context(), dial);
        if (!lease) {
          // A dial overtaken by a reset fails as a closed connection.
          if (lease.error().Text() != "use of closed network connection") ++errors;
          continue;
        }
        FakePtr conn = lease->conn;
        if (mode == ConnPoolMode::kOrdered && conn->lent.exchange(true)) ++shared_violations;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (mode == ConnPoolMode::kOrdered) conn->lent = false;
        switch (random() % 16) {
          case 0:
            pool.Invalidate(conn, Error::New("receive failed"));
            break;
          case 1:
            pool.Release(conn, false);
            break;
          case 2:
            pool.Reset();
            [[fallthrough]];
          default:
            pool.Release(conn, true);
        }
      }
    };
    std::vector<std::future<void>> done;
    for (int t = 0; t < 4; ++t)
      for (int w = 0; w < 6; ++w)
        done.push_back(asio::co_spawn(threads[t]->io(), worker(unsigned(t * 10 + w + 1)), asio::use_future));
    for (auto& f : done) f.get();
    EXPECT_EQ(shared_violations.load(), 0);
    EXPECT_EQ(errors.load(), 0);
    if (mode == ConnPoolMode::kOrdered) {
      EXPECT_LE(dials.max_running(), 8);
    }
    (void)pool.Close();
    for (const FakePtr& conn : dials.Made()) EXPECT_GE(conn->closes.load(), 1) << conn->id;
  }
}

}  // namespace
}  // namespace quorlane::dns
