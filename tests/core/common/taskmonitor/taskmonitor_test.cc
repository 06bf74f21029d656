/*
 * Checks the logging of slow steps and the timers behind it. Tests on the ClockTest fixture run
 * against a manual clock, so time moves only through Advance and nothing waits for real. The
 * SystemClock test uses real time instead and checks how Stop behaves before, during and after a
 * timer's function.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/adapter/lifecycle.h"
#include "core/common/network/io_pool.h"
#include "core/common/taskmonitor/monitor.h"
#include "tests/core/adapter/test_components.h"
#include "tests/support/wait_until.h"

namespace quorlane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CaptureLogger;

class ClockTest : public ::testing::Test {
 protected:
  // Must stay declared above scoped_, which is built from it and has to be destroyed first.
  std::shared_ptr<taskmonitor::ManualClock> clock_ = std::make_shared<taskmonitor::ManualClock>();
  taskmonitor::ScopedClock scoped_{clock_};
  CaptureLogger logger_;
};

TEST_F(ClockTest, ElapsedLinesOnlyForSlowSteps) {
  struct Case {
    milliseconds duration;
    std::vector<CaptureLogger::Line> lines;
  };
  const Case cases[] = {
      {milliseconds(999), {}},
      {milliseconds(2500),
       {{log::kLevelTrace, "start router..."}, {log::kLevelTrace, "start router completed (2.50s)"}}},
      {milliseconds(1000),
       {{log::kLevelTrace, "start router..."}, {log::kLevelTrace, "start router completed (1.00s)"}}},
  };
  for (const auto& c : cases) {
    CaptureLogger logger;
    {
      // The inner scope ends the step, so its lines are written before they are compared. At 999
      // ms even the start line is absent: it is held back until the step proves slow.
      adapter::Elapsed elapsed(logger, "start router");
      clock_->Advance(c.duration);
    }
    EXPECT_EQ(logger.Lines(), c.lines) << c.duration.count();
  }
}

TEST_F(ClockTest, MonitorWarnsOnlyAfterItsTimeout) {
  taskmonitor::Monitor monitor(logger_, seconds(10));
  monitor.Start("start outbound/test[a]");
  clock_->Advance(seconds(9));
  monitor.Finish();
  // 9 s plus 5 s passes the 10 s limit, so silence here proves that Finish disarmed the timer.
  clock_->Advance(seconds(5));
  EXPECT_TRUE(logger_.Lines().empty());

  monitor.Start("close inbound/test[b]");
  clock_->Advance(seconds(11));
  monitor.Finish();
  EXPECT_EQ(
      logger_.Lines(),
      (std::vector<CaptureLogger::Line>{{log::kLevelWarn, "close inbound/test[b] take too much time to finish!"}}));
}

TEST(FormatSeconds, TruncatesToHundredths) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {milliseconds(0), "0.00"},
      {milliseconds(1239), "1.23"},
      {std::chrono::nanoseconds(2'509'999'999), "2.50"},
      {seconds(125), "125.00"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(adapter::FormatSeconds(d), text);
}

// Timers fire on an I/O thread; Stop disarms a pending one and waits for
// one whose function is running.
TEST(SystemClock, TimerFiresOnThePoolAndStops) {
  auto& clock = taskmonitor::CurrentClock();
  std::atomic<int> fired{0};
  auto quick = clock.AfterFunc(milliseconds(1), [&] { ++fired; });
  // Adding 100 keeps a wrong firing distinct from the single count of the quick timer.
  auto never = clock.AfterFunc(seconds(3600), [&] { fired += 100; });
  EXPECT_TRUE(testutil::WaitUntil([&] { return fired != 0; }));
  EXPECT_FALSE(quick->Stop());  // already fired
  EXPECT_TRUE(never->Stop());
  EXPECT_EQ(fired, 1);

  std::promise<bool> entered;
  std::atomic<bool> finished{false};
  auto slow = clock.AfterFunc(milliseconds(0), [&] {
    entered.set_value(network::OnIoThread());
    std::this_thread::sleep_for(milliseconds(50));
    finished = true;
  });
  // Waiting for entered guarantees that Stop meets a running function; finished is then true only
  // because Stop waited out the sleep.
  EXPECT_TRUE(entered.get_future().get());
  EXPECT_FALSE(slow->Stop());
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quorlane
