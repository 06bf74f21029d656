/*
 * Runs a StartedService with the test outbounds and checks its commands and the streams that
 * report their effects. A typical test starts a core from a JSON config, runs the blocking
 * Subscribe call on another thread, and waits for the first message before it changes anything. It
 * then ends the stream and joins the reader, because the reader uses the test's locals by
 * reference. Error converts to true when it holds a failure, so ASSERT_FALSE around a command
 * means that it succeeded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/common/context_asio.h"
#include "core/common/network/task_group.h"

#include "core/daemon/started_service.h"
#include "tests/core/daemon/fakes.h"

namespace quorlane::daemon {
namespace {

using namespace std::chrono_literals;

using testing::CollectingStream;

// TestSelector starts on its first member, so "pick" begins at "a". The unknown member and the
// one-member selector are there to be filtered out of the group list.
constexpr const char* kGroups = R"({"outbounds":[
  {"type":"test","tag":"a"},{"type":"test","tag":"b"},
  {"type":"selector","tag":"pick","outbounds":["a","b","missing"]},
  {"type":"selector","tag":"lonely","outbounds":["a"]}]})";

// A route rule per clash mode gives the controller its mode list.
constexpr const char* kModes = R"({"outbounds":[{"type":"test","tag":"a"}],
  "route":{"rules":[{"clash_mode":"Global","outbound":"a"},{"clash_mode":"Direct","outbound":"a"}]}})";

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = NewStartedService(testing::TestBaseContext(), std::make_shared<testing::RecordingHandler>(), false, 200);
  }
  // The result of CloseService is dropped because some tests never start a core and one has
  // already stopped it.
  void TearDown() override {
    (void)service_->CloseService();
    service_->Close();
  }
  // Declared before the service so that it is destroyed after it: the working directory, where the
  // core's cache file is created, must still exist while the service goes away.
  testing::TempWorkDir work_dir_;
  std::shared_ptr<StartedService> service_;
};

TEST_F(CommandsTest, OperationsRefuseWithoutARunningCore) {
  EXPECT_EQ(service_->SelectOutbound("", "").Text(), "invalid argument");
  EXPECT_EQ(service_->URLTest("").Text(), "invalid argument");
  EXPECT_EQ(service_->GetClashModeStatus().error().Text(), "invalid argument");
  EXPECT_EQ(service_->GetDeprecatedWarnings().error().Text(), "invalid argument");
  CollectingStream<::daemon::Groups> groups;
  EXPECT_EQ(service_->SubscribeGroups(groups).Text(), "invalid argument");
  CollectingStream<::daemon::ConnectionEvents> connections;
  EXPECT_EQ(service_->SubscribeConnections({}, connections).Text(), "invalid argument");
  // Closing all connections with no core counts as success, unlike the calls above.
  EXPECT_FALSE(service_->CloseAllConnections());
  // This text and the next come from RecordingHandler: the service passes the platform handler's
  // error on unchanged.
  EXPECT_EQ(service_->SetSystemProxyEnabled(true).Text(),
            "system proxy is not supported on windows; the client runs TUN only");
  EXPECT_EQ(service_->ReloadService().Text(), "reload refused");
}

TEST_F(CommandsTest, GroupsListSelectorsWithTwoMembersAndFollowSelection) {
  ASSERT_FALSE(service_->StartOrReloadService(kGroups, nullptr)) << service_->CurrentStatus().error_message;
  CollectingStream<::daemon::Groups> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeGroups(stream); });
  // The first snapshot must arrive before the selection changes, or it could already show "b".
  ASSERT_TRUE(stream.WaitFor(1));
  auto first = stream.Messages()[0];
  ASSERT_EQ(first.group_size(), 1);  // "lonely" has one member
  EXPECT_EQ(first.group(0).tag(), "pick");
  EXPECT_TRUE(first.group(0).selectable());
  EXPECT_EQ(first.group(0).selected(), "a");
  ASSERT_EQ(first.group(0).items_size(), 2);  // "missing" names no outbound
  EXPECT_EQ(first.group(0).items(1).type(), "test");

  ASSERT_FALSE(service_->SelectOutbound("pick", "b"));
  ASSERT_TRUE(stream.WaitFor(2));
  EXPECT_EQ(stream.Messages()[1].group(0).selected(), "b");
  // End only sets a flag that the stream's Err reports as cancelled; the subscription returns that
  // same error, and get waits for it.
  stream.End();
  EXPECT_EQ(reader.get(), ErrCanceled());
}

TEST_F(CommandsTest, LookupFailuresNameTheTag) {
  ASSERT_FALSE(service_->StartOrReloadService(kGroups, nullptr)) << service_->CurrentStatus().error_message;
  struct Case {
    std::string group, member, want;
  };
  // Each row fails at a later stage of the lookup: no outbound with the tag, an outbound of the
  // wrong type, then a selector without the member.
  const Case selects[] = {
      {"nope", "a", "selector not found: nope"},
      {"a", "b", "outbound is not a selector: a"},
      {"pick", "c", "outbound not found in selector: c"},
  };
  for (const auto& c : selects) {
    EXPECT_EQ(service_->SelectOutbound(c.group, c.member).Text(), c.want);
  }
  const std::pair<std::string, std::string> tests[] = {
      {"nope", "outbound group not found: nope"},
      {"a", "outbound is not a group: a"},
  };
  for (const auto& [tag, want] : tests) {
    EXPECT_EQ(service_->URLTest(tag).Text(), want);
  }
}

TEST_F(CommandsTest, URLTestOfASelectorStoresResultsForItsMembers) {
  // Replaces the real test with fixed outcomes: "a" answers in 42 and "b" fails, so one run covers
  // both a stored result and a failed one.
  SetURLTester([](Context, adapter::OutboundPtr outbound) -> network::Task<Result<uint16_t>> {
    if (outbound->Tag() == "b") co_return Error::New("unreachable");
    co_return uint16_t{42};
  });
  ASSERT_FALSE(service_->StartOrReloadService(kGroups, nullptr)) << service_->CurrentStatus().error_message;
  // The controller reads the same results.
  auto instance = service_->Instance();
  EXPECT_EQ(instance->ClashServer()->HistoryStorage(), instance->URLTestHistory());
  CollectingStream<::daemon::Groups> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeGroups(stream); });
  ASSERT_TRUE(stream.WaitFor(1));
  ASSERT_FALSE(service_->URLTest("pick"));
  // Searches every message so far, since the number of group messages sent before the result
  // arrives is not fixed.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& groups : stream.Messages())
      if (groups.group(0).items(0).urltestdelay() == 42) return true;
    return false;
  }));
  stream.End();
  (void)reader.get();
  // The tester is set through a free function and not on the service, so it must be cleared here
  // or it would outlive this test.
  SetURLTester({});
  auto last = stream.Messages().back().group(0);
  EXPECT_GT(last.items(0).urltesttime(), 0);
  EXPECT_EQ(last.items(1).urltestdelay(), 0);
}

// Tests that only end with the core: a stop cancels them and waits for them,
// leaving no task of the wrapper behind.
TEST_F(CommandsTest, StoppingTheCoreEndsItsURLTests) {
  // Static, so the tester lambda needs no capture and its coroutines never depend on the lambda
  // object's lifetime. It is set to zero again below for repeated runs in one process.
  static std::atomic<int> waiting{0};
  waiting = 0;
  SetURLTester([](Context ctx, adapter::OutboundPtr) -> network::Task<Result<uint16_t>> {
    ++waiting;
    co_await WaitDone(ctx);
    --waiting;
    co_return Error::New("cancelled");
  });
  // Taken before the core starts, so the final comparison also covers the core's own tasks and not
  // just the URL tests.
  size_t before = network::TaskGroup::RunningInProcess();
  ASSERT_FALSE(service_->StartOrReloadService(kGroups, nullptr)) << service_->CurrentStatus().error_message;
  ASSERT_FALSE(service_->URLTest("pick"));
  // "pick" has two members that exist, so two tests must be suspended before the stop; otherwise
  // the stop could come before they start.
  EXPECT_TRUE(testutil::WaitUntil([&] { return waiting == 2; }));
  ASSERT_FALSE(service_->CloseService());
  SetURLTester({});
  // Checked without waiting: CloseService may return only after both coroutines have resumed and
  // counted themselves out.
  EXPECT_EQ(waiting, 0);
  EXPECT_EQ(network::TaskGroup::RunningInProcess(), before);
}

TEST_F(CommandsTest, ClashModeSwitchIgnoresCaseAndUnknownModes) {
  ASSERT_FALSE(service_->StartOrReloadService(kModes, nullptr)) << service_->CurrentStatus().error_message;
  CollectingStream<::daemon::ClashMode> modes;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeClashMode(modes); });
  ASSERT_TRUE(modes.WaitFor(1));
  // "global" selects the mode spelled "Global", while an unknown mode returns no error and leaves
  // the current one in place.
  EXPECT_FALSE(service_->SetClashMode("global"));
  EXPECT_FALSE(service_->SetClashMode("nonsense"));
  auto status = service_->GetClashModeStatus();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->currentmode(), "Global");
  // "Rule" is not in the config; it is the starting mode and comes first, followed by the modes of
  // the route rules in their order.
  EXPECT_EQ(std::vector<std::string>(status->modelist().begin(), status->modelist().end()),
            (std::vector<std::string>{"Rule", "Global", "Direct"}));
  ASSERT_TRUE(modes.WaitFor(2));
  modes.End();
  (void)reader.get();
  EXPECT_EQ(modes.Messages()[0].mode(), "Rule");
  EXPECT_EQ(modes.Messages()[1].mode(), "Global");
}

TEST_F(CommandsTest, StatusSamplesCountTrafficPerInterval) {
  ASSERT_FALSE(service_->StartOrReloadService("{}", nullptr));
  auto tracker = testing::HeldTracker(*service_);
  ASSERT_NE(tracker, nullptr);
  // The hook may be null here because JoinTestConnection uses it only when it is told to lose the
  // event.
  auto c = testing::JoinTestConnection(tracker, 1, nullptr);
  CollectingStream<::daemon::Status> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeStatus(20ms, stream); });
  // Traffic is added only after the first sample, which is why that sample must show an uplink of
  // 0.
  ASSERT_TRUE(stream.WaitFor(1));
  c->AddTraffic(100, 7);
  ASSERT_TRUE(stream.WaitFor(3));
  stream.End();
  (void)reader.get();
  auto samples = stream.Messages();
  EXPECT_TRUE(samples[0].trafficavailable());
  EXPECT_EQ(samples[0].uplink(), 0);
  EXPECT_EQ(samples[0].connectionsin(), 1);
  EXPECT_GE(samples[0].tasks(), 1);
  // A sample holds only the bytes since the one before it, so the sum must be exactly 100 up and 7
  // down, whichever tick caught them.
  int64_t up = 0, down = 0;
  for (const auto& s : samples) up += s.uplink(), down += s.downlink();
  EXPECT_EQ(up, 100);
  EXPECT_EQ(down, 7);
}

// Connections that open and close all the time do not hold back the
// traffic reports of the others: each tick reports a connection that
// moved bytes since the last one.
TEST_F(CommandsTest, ConnectionStreamReportsTrafficWhileEventsKeepComing) {
  ASSERT_FALSE(service_->StartOrReloadService("{}", nullptr));
  auto tracker = testing::HeldTracker(*service_);
  ASSERT_NE(tracker, nullptr);
  auto busy = testing::JoinTestConnection(tracker, 1, nullptr);
  CollectingStream<::daemon::ConnectionEvents> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeConnections(20ms, stream); });
  ASSERT_TRUE(stream.WaitFor(1));
  std::atomic<bool> churning{true};
  std::vector<std::thread> churn;
  // Each thread cycles through 61 numbers of its own: 2 to 62, 64 to 124, 128 to 188 and 192 to
  // 252. They never collide with each other or with connection 1, and uint8_t does not wrap.
  for (uint8_t first : {2, 64, 128, 192})
    churn.emplace_back([&, first] {
      for (uint8_t n = first; churning; n = n == first + 60 ? first : n + 1) {
        busy->AddTraffic(1, 0);
        (void)testing::JoinTestConnection(tracker, n, nullptr)->Close();
      }
    });
  const std::string busy_id = trafficontrol::UUIDString(testing::TestConnectionID(1));
  auto reports = [&] {
    int n = 0;
    for (const auto& batch : stream.Messages())
      for (const auto& e : batch.events()) n += e.id() == busy_id && e.type() == ::daemon::CONNECTION_EVENT_UPDATE;
    return n;
  };
  // Traffic reports keep coming while the churn goes on.
  EXPECT_TRUE(testutil::WaitUntil([&] { return reports() >= 20; }, std::chrono::seconds(10))) << reports();
  // The threads use the flag and the connection by reference and must be joined before the test
  // returns. The check above is an EXPECT so that a failure still gets here.
  churning = false;
  for (auto& t : churn) t.join();
  stream.End();
  (void)reader.get();
}

TEST_F(CommandsTest, ConnectionStreamFollowsARebuild) {
  ASSERT_FALSE(service_->StartOrReloadService("{}", nullptr));
  auto old_tracker = testing::HeldTracker(*service_);
  ASSERT_NE(old_tracker, nullptr);
  auto old_connection = testing::JoinTestConnection(old_tracker, 1, nullptr);
  CollectingStream<::daemon::ConnectionEvents> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeConnections(20ms, stream); });
  ASSERT_TRUE(stream.WaitFor(1));
  EXPECT_TRUE(stream.Messages()[0].reset());
  EXPECT_EQ(stream.Messages()[0].events_size(), 1);

  ASSERT_FALSE(service_->StartOrReloadService("{}", nullptr));
  auto tracker = testing::HeldTracker(*service_);
  ASSERT_NE(tracker, nullptr);
  // Holding the old tracker keeps its address from being reused, so different pointers prove that
  // the rebuild made a new one.
  ASSERT_NE(tracker, old_tracker);
  auto connection = testing::JoinTestConnection(tracker, 2, nullptr);
  // The stream switches to the new tracker with a fresh reset message and
  // never reports the new core's connection as closed.
  const std::string new_id = trafficontrol::UUIDString(testing::TestConnectionID(2));
  auto count = [&](::daemon::ConnectionEventType type) {
    int n = 0;
    for (const auto& batch : stream.Messages())
      for (const auto& e : batch.events()) n += e.id() == new_id && e.type() == type;
    return n;
  };
  EXPECT_TRUE(testutil::WaitUntil([&] { return count(::daemon::CONNECTION_EVENT_NEW) >= 1; }));
  // An event that must not come cannot be waited for, so this gives a wrong close about five ticks
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stream.End();
  (void)reader.get();
  int resets = 0;
  for (const auto& batch : stream.Messages()) resets += batch.reset();
  // One reset opens the stream and at least one more marks the switch to the new tracker.
  EXPECT_GE(resets, 2);
  EXPECT_EQ(count(::daemon::CONNECTION_EVENT_CLOSED), 0);
}

}  // namespace
}  // namespace quorlane::daemon
