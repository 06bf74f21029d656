#include "core/common/network/end_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::network {
namespace {

namespace asio = boost::asio;

// The waiter gets the error whether Set runs before or after it waits,
// and goes on on its own thread even when Set runs on another one.
TEST(EndSignal, ResumesTheWaiterOnItsOwnThreadWithTheError) {
  for (bool set_first : {true, false}) {
    SCOPED_TRACE(set_first ? "set before the wait" : "set from another thread");
    nettest::IoThread io;
    EndSignal signal;
    if (set_first) signal.Set(Error::New("first"));
    std::promise<void> waiting;
    auto done = asio::co_spawn(
        io.executor(),
        [&]() -> Task<std::pair<Error, std::thread::id>> {
          waiting.set_value();
          Error err = co_await signal.Wait();
          co_return std::make_pair(std::move(err), std::this_thread::get_id());
        },
        asio::use_future);
    waiting.get_future().wait();
    std::thread setter([&] {
      signal.Set(Error::New("second"));
      signal.Set(Error::New("third"));
    });
    setter.join();
    auto [err, thread] = done.get();
    EXPECT_EQ(err.Text(), set_first ? "first" : "second");
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

// A waiter that is never resumed is freed by Drop, with what its frame
// holds (its frames are unwound on their own executor).
TEST(EndSignal, DropFreesAWaiterThatNeverResumes) {
  nettest::IoThread io;
  auto signal = std::make_shared<EndSignal>();
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::promise<void> waiting;
  asio::co_spawn(
      io.executor(),
      [](std::shared_ptr<EndSignal> signal, std::shared_ptr<int> held, std::promise<void>& waiting) -> Task<void> {
        waiting.set_value();
        (void)co_await signal->Wait();
        ADD_FAILURE() << "a dropped waiter ran";
      }(signal, std::move(held), waiting),
      asio::detached);
  waiting.get_future().wait();
  io.Drain();
  EXPECT_FALSE(watch.expired());
  signal->Drop();
  io.Drain();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quorlane::network
