#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/daemon/started_service.h"
#include "tests/core/daemon/fakes.h"
#include "tests/support/wait_until.h"

namespace quorlane::daemon {
namespace {

using testing::CollectingStream;

std::string OneOutbound(const std::string& extra) {
  return R"({"outbounds":[{"type":"test","tag":"a")" + extra + "}]}";
}

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = std::make_shared<testing::RecordingHandler>();
    service_ = NewStartedService(testing::TestBaseContext(), handler_, debug_, 200);
  }
  void TearDown() override {
    (void)service_->CloseService();
    service_->Close();
  }
  bool WaitStatus(ServiceState want) {
    return testutil::WaitUntil([&] { return service_->CurrentStatus().state == want; });
  }
  // Starts `config` and returns once the status fan-out has handed on every
  // status of that start, so a later subscriber sees only what follows.
  void StartAndSettle(const std::string& config) {
    CollectingStream<ServiceStatus> probe;
    auto reader = std::async(std::launch::async, [&] { return service_->SubscribeServiceStatus(probe); });
    ASSERT_TRUE(probe.WaitFor(1));
    ASSERT_FALSE(service_->StartOrReloadService(config, nullptr));
    EXPECT_TRUE(testutil::WaitUntil([&] {
      auto seen = probe.Messages();
      return seen.size() > 1 && seen.back().state == ServiceState::kStarted;
    }));
    probe.End();
    (void)reader.get();
  }
  testing::TempWorkDir work_dir_;
  bool debug_ = false;
  std::shared_ptr<testing::RecordingHandler> handler_;
  std::shared_ptr<StartedService> service_;
};

TEST_F(WrapperTest, FreshWrapperIsIdleAndRefusesStop) {
  EXPECT_EQ(service_->CurrentStatus().state, ServiceState::kIdle);
  EXPECT_EQ(service_->CloseService().Text(), "invalid argument");
  EXPECT_EQ(service_->Instance(), nullptr);
  EXPECT_EQ(service_->GetStartedAt()->startedat(), -62135596800000);
  EXPECT_EQ(service_->GetDefaultLogLevel().error().Text(), "invalid argument");
}

// What one start leaves behind, by configuration.
TEST_F(WrapperTest, StartOutcomes) {
  struct Case {
    const char* name;
    std::string config;
    ServiceState status;
    std::string error_prefix;
    bool instance_held;
  };
  const Case cases[] = {
      {"empty document starts", "{}", ServiceState::kStarted, "", true},
      {"test outbound starts", OneOutbound(""), ServiceState::kStarted, "", true},
      {"syntax error", "{", ServiceState::kFatal, "decode config: ", false},
      {"unknown key", R"({"nope":1})", ServiceState::kFatal, "decode config: ", false},
      {"unknown outbound type", R"({"outbounds":[{"type":"nope"}]})", ServiceState::kFatal, "decode config: ", false},
      {"start failure", OneOutbound(R"(,"fail":"boom")"), ServiceState::kFatal, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = NewStartedService(testing::TestBaseContext(), handler_, false, 200);
    Error err = service->StartOrReloadService(c.config, nullptr);
    auto status = service->CurrentStatus();
    EXPECT_EQ(status.state, c.status);
    if (c.status == ServiceState::kFatal) {
      ASSERT_TRUE(err);
      EXPECT_EQ(status.error_message, err.Text());
      EXPECT_EQ(err.Text().rfind(c.error_prefix, 0), 0u) << err.Text();
      EXPECT_EQ(service->Instance() != nullptr, c.instance_held);
      // Stopping drops the dead instance and leaves the wrapper idle.
      EXPECT_FALSE(service->CloseService());
      EXPECT_EQ(service->CurrentStatus().state, ServiceState::kIdle);
      EXPECT_EQ(service->CurrentStatus().error_message, "");
      EXPECT_EQ(service->Instance(), nullptr);
      EXPECT_EQ(service->CloseService().Text(), "invalid argument") << "idle refuses";
    } else {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_GT(service->GetStartedAt()->startedat(), 0);
      EXPECT_FALSE(service->CloseService());
      EXPECT_EQ(service->CurrentStatus().state, ServiceState::kIdle);
      EXPECT_EQ(service->GetStartedAt()->startedat(), -62135596800000);
    }
    // A failed start is followed by an accepted one.
    EXPECT_FALSE(service->StartOrReloadService("{}", nullptr));
    EXPECT_FALSE(service->CloseService());
    service->Close();
  }
}

TEST_F(WrapperTest, ReloadWalksThroughStoppingAndStarting) {
  // Each step takes a while, so a reader that keeps up sees every status.
  const std::string slow = OneOutbound(R"(,"start_ms":100,"close_ms":100)");
  StartAndSettle(slow);
  CollectingStream<ServiceStatus> statuses;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeServiceStatus(statuses); });
  ASSERT_TRUE(statuses.WaitFor(1));
  ASSERT_FALSE(service_->StartOrReloadService(slow, nullptr));
  ASSERT_TRUE(statuses.WaitFor(4));
  ASSERT_FALSE(service_->CloseService());
  ASSERT_TRUE(statuses.WaitFor(6));
  statuses.End();
  EXPECT_EQ(reader.get(), ErrCanceled());
  std::vector<ServiceState> seen;
  for (const auto& s : statuses.Messages()) seen.push_back(s.state);
  using enum ServiceState;
  EXPECT_EQ(seen, (std::vector<ServiceState>{kStarted, kStopping, kStarting, kStarted, kStopping, kIdle}));
}

// While a reload closes the old core (lock released, status STOPPING) a
// second start is refused.
TEST_F(WrapperTest, StartIsRefusedWhileStopping) {
  StartAndSettle(OneOutbound(R"(,"close_ms":400)"));
  CollectingStream<ServiceStatus> statuses;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeServiceStatus(statuses); });
  ASSERT_TRUE(statuses.WaitFor(1));
  auto reload = std::async(std::launch::async, [&] { return service_->StartOrReloadService("{}", nullptr); });
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (const auto& s : statuses.Messages())
      if (s.state == ServiceState::kStopping) return true;
    return false;
  }));
  EXPECT_EQ(service_->StartOrReloadService("{}", nullptr).Text(), "invalid argument");
  EXPECT_FALSE(reload.get());
  EXPECT_EQ(service_->CurrentStatus().state, ServiceState::kStarted);
  statuses.End();
  (void)reader.get();
}

// A stop that arrives during a start waits for it; a start that then
// fails still reports its failure, and the stop drops the dead core.
TEST_F(WrapperTest, StopDuringStartWaitsForTheStart) {
  struct Case {
    const char* name;
    std::string extra;
    bool start_ok;
    std::string stop_error;
    ServiceState final_status;
  };
  const Case cases[] = {
      {"start succeeds", R"(,"start_ms":300)", true, "", ServiceState::kIdle},
      {"start fails", R"(,"start_ms":300,"fail":"boom")", false, "", ServiceState::kIdle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start =
        std::async(std::launch::async, [&] { return service_->StartOrReloadService(OneOutbound(c.extra), nullptr); });
    // STARTING is set under the lifecycle lock that the stop waits for.
    ASSERT_TRUE(WaitStatus(ServiceState::kStarting));
    Error stop = service_->CloseService();
    EXPECT_EQ(!start.get(), c.start_ok);
    EXPECT_EQ(stop.Text(), c.stop_error);
    EXPECT_EQ(service_->CurrentStatus().state, c.final_status);
  }
}

TEST_F(WrapperTest, LogRingKeepsTheLastLinesAndSubscriptionsStartWithThem) {
  for (int i = 1; i <= 201; ++i) service_->WriteMessage(log::kLevelInfo, "line " + std::to_string(i));
  CollectingStream<::daemon::Log> first(1);
  EXPECT_EQ(service_->SubscribeLog(first), ErrCanceled());
  ASSERT_EQ(first.Messages().size(), 1u);
  const auto snapshot = first.Messages()[0];
  EXPECT_TRUE(snapshot.reset());
  ASSERT_EQ(snapshot.messages_size(), 200);
  EXPECT_EQ(snapshot.messages(0).message(), "line 2");
  EXPECT_EQ(snapshot.messages(199).message(), "line 201");
  EXPECT_EQ(snapshot.messages(0).level(), ::daemon::INFO);
}

TEST_F(WrapperTest, ClearLogsResetsTheNextBatch) {
  CollectingStream<::daemon::Log> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeLog(stream); });
  ASSERT_TRUE(stream.WaitFor(1));
  service_->WriteMessage(log::kLevelWarn, "before");
  ASSERT_TRUE(stream.WaitFor(2));
  service_->ClearLogs();
  service_->WriteMessage(log::kLevelError, "after");
  // The reset and the new line may come in one batch or two; the last
  // reset batch holds only what was written after the clear.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (const auto& batch : stream.Messages())
      for (const auto& m : batch.messages())
        if (m.message() == "after") return true;
    return false;
  }));
  stream.End();
  (void)reader.get();
  auto messages = stream.Messages();
  EXPECT_TRUE(messages[0].reset());
  EXPECT_EQ(messages[1].messages(0).message(), "before");
  EXPECT_FALSE(messages[1].reset());
  std::vector<std::string> after_reset;
  for (size_t i = 2; i < messages.size(); ++i) {
    if (messages[i].reset()) after_reset.clear();
    for (const auto& m : messages[i].messages()) after_reset.push_back(m.message());
  }
  EXPECT_TRUE(messages[2].reset());
  EXPECT_EQ(after_reset, std::vector<std::string>{"after"});
  // A fresh subscription sees the ring as it is now.
  CollectingStream<::daemon::Log> again(1);
  (void)service_->SubscribeLog(again);
  ASSERT_EQ(again.Messages()[0].messages_size(), 1);
  EXPECT_EQ(again.Messages()[0].messages(0).message(), "after");
}

// An in-process reader sleeps without polling until a line comes, so its
// end must wake it: the end of its own context, or the wrapper's close.
TEST_F(WrapperTest, InProcessLogReaderWakesForLinesAndEnds) {
  struct Case {
    const char* name;
    bool cancel_reader;  // else the wrapper closes
    bool want_error;
  };
  for (const Case& c : {Case{"reader's context ends", true, true}, Case{"wrapper closes", false, false}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::mutex mu;
    std::vector<std::string> lines;
    ContextStream<::daemon::Log> stream(ctx, [&](const ::daemon::Log& log) -> Error {
      std::lock_guard lock(mu);
      for (const auto& m : log.messages()) lines.push_back(m.message());
      return {};
    });
    auto reader = std::async(std::launch::async, [&] { return service_->SubscribeLog(stream); });
    service_->WriteMessage(log::kLevelInfo, "wake");
    ASSERT_TRUE(testutil::WaitUntil([&] {
      std::lock_guard lock(mu);
      return std::find(lines.begin(), lines.end(), "wake") != lines.end();
    }));
    if (c.cancel_reader)
      cancel();
    else
      service_->Close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(static_cast<bool>(reader.get()), c.want_error);
    cancel();
  }
}

// Lines written while clients subscribe reach each client once: in its
// first snapshot or in a later batch, never in both.
TEST_F(WrapperTest, SubscribingWhileLinesArriveSendsNoLineTwice) {
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (uint64_t n = 0; writing; ++n) service_->WriteMessage(log::kLevelInfo, std::to_string(n));
  });
  int duplicated = 0;
  for (int round = 0; round < 200; ++round) {
    CollectingStream<::daemon::Log> stream(3);
    (void)service_->SubscribeLog(stream);
    std::set<std::string> seen;
    for (const auto& batch : stream.Messages()) {
      if (batch.reset()) seen.clear();
      for (const auto& m : batch.messages())
        if (!seen.insert(m.message()).second) ++duplicated;
    }
  }
  writing = false;
  writer.join();
  EXPECT_EQ(duplicated, 0);
}

// Writers logging together, no more lines than a subscription holds: a
// reader taking them as they come gets every line once, and each writer's
// lines in the order written.
TEST_F(WrapperTest, ConcurrentWritersReachAReaderInOrder) {
  constexpr int kWriters = 4, kEach = 16;  // together the subscription's size
  CollectingStream<::daemon::Log> stream;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeLog(stream); });
  ASSERT_TRUE(stream.WaitFor(1));
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) service_->WriteMessage(log::kLevelInfo, std::to_string(w * kEach + i));
    });
  for (auto& t : writers) t.join();
  std::vector<int> got;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    got.clear();
    for (const auto& batch : stream.Messages())
      for (const auto& m : batch.messages()) got.push_back(std::stoi(m.message()));
    return got.size() >= size_t{kWriters * kEach};
  }));
  stream.End();
  (void)reader.get();
  EXPECT_EQ(got.size(), size_t{kWriters * kEach});
  std::vector<int> last(kWriters, -1);
  for (int line : got) {
    EXPECT_GT(line, last[line / kEach]) << "writer " << line / kEach << " out of order";
    last[line / kEach] = line;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(last[w], w * kEach + kEach - 1);
}

TEST_F(WrapperTest, CloseEndsOpenStreamsWithoutError) {
  CollectingStream<::daemon::Log> logs;
  CollectingStream<ServiceStatus> statuses;
  auto log_reader = std::async(std::launch::async, [&] { return service_->SubscribeLog(logs); });
  auto status_reader = std::async(std::launch::async, [&] { return service_->SubscribeServiceStatus(statuses); });
  ASSERT_TRUE(logs.WaitFor(1));
  ASSERT_TRUE(statuses.WaitFor(1));
  service_->Close();
  EXPECT_EQ(log_reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(status_reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_FALSE(log_reader.get());
  EXPECT_FALSE(status_reader.get());
}

// The configuration checks decode with the type registries and build a
// core without starting it.
TEST_F(WrapperTest, CheckConfigBuildsWithoutStarting) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;  // error text prefix; empty for success
  };
  const Case cases[] = {
      {"accepted", OneOutbound(R"(,"fail":"boom")"), ""},  // never started, so never fails
      {"syntax error", "{", "decode config: "},
      {"unknown outbound type", R"({"outbounds":[{"type":"nope"}]})", "decode config: "},
      {"creation fails", R"({"outbounds":[{"type":"selector","tag":"s"}]})", "initialize outbound[0]: missing tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = service_->CheckConfig(c.config);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().rfind(c.want, 0), 0u) << err.Text();
    }
  }
  EXPECT_EQ(service_->CurrentStatus().state, ServiceState::kIdle);
}

TEST_F(WrapperTest, FormatConfigIndentsTheDecodedDocument) {
  auto text = service_->FormatConfig(R"({"outbounds":[{"tag":"a","type":"test"}]})");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_NE(text->find("\n  \"outbounds\": ["), std::string::npos) << *text;
  EXPECT_NE(text->find("\"type\": \"test\""), std::string::npos) << *text;
  EXPECT_EQ(service_->FormatConfig(R"({"outbounds":[{"type":"nope"}]})").error().Text().rfind("decode config: ", 0),
            0u);
}

size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// A core the wrapper let go of (replaced by a reload, or stopped) is freed
// with its log factory and controller, and leaves no thread behind.
TEST_F(WrapperTest, ClosedCoresAreFreedWithTheirThreads) {
  const std::string config = R"({"log":{"level":"debug"},"outbounds":[{"type":"test","tag":"a"}],
    "experimental":{"clash_api":{"default_mode":"Rule"},"cache_file":{"enabled":true}}})";
  // A first core starts whatever the process keeps for every core, and a
  // first connection stream the wrapper's own event threads, which start
  // with their first reader and stay with the wrapper.
  ASSERT_FALSE(service_->StartOrReloadService(config, nullptr)) << service_->CurrentStatus().error_message;
  {
    CollectingStream<::daemon::ConnectionEvents> first_reader;
    auto reader = std::async(std::launch::async, [&] { return service_->SubscribeConnections({}, first_reader); });
    ASSERT_TRUE(first_reader.WaitFor(1));
    first_reader.End();
    (void)reader.get();
  }
  ASSERT_FALSE(service_->CloseService());
  const size_t baseline = ThreadCount();

  struct Held {
    std::weak_ptr<kellu::Kellu> core;
    std::weak_ptr<log::ObservableFactory> factory;
    std::weak_ptr<clashapi::Server> controller;
    std::weak_ptr<route::Router> router;
    bool Expired() const { return core.expired() && factory.expired() && controller.expired() && router.expired(); }
  };
  auto hold = [&] {
    auto instance = service_->Instance();
    EXPECT_NE(instance->ClashServer(), nullptr);
    return Held{instance->Zaz(), instance->Zaz()->LogFactory(), instance->ClashServer(), instance->Zaz()->Router()};
  };
  ASSERT_FALSE(service_->StartOrReloadService(config, nullptr));
  Held first = hold();
  ASSERT_FALSE(service_->StartOrReloadService(config, nullptr));
  EXPECT_TRUE(first.Expired()) << "reload kept the old core";
  Held second = hold();
  // An open connection stream keeps the tracker it reads, not the core.
  CollectingStream<::daemon::ConnectionEvents> connections;
  auto reader = std::async(std::launch::async, [&] { return service_->SubscribeConnections({}, connections); });
  ASSERT_TRUE(connections.WaitFor(1));
  ASSERT_FALSE(service_->CloseService());
  EXPECT_TRUE(second.Expired()) << "stop kept the core";
  connections.End();
  (void)reader.get();
  // Threads end on their own once their owners are gone.
  EXPECT_TRUE(testutil::WaitUntil([&] { return ThreadCount() <= baseline; })) << ThreadCount();
}

// Outbounds that dial through another one ("detour") do not keep their
// core alive: a reload and a stop free the old core's outbounds and router.
TEST(WrapperDetourTest, ClosedCoresWithDetoursAreFreed) {
  testing::TempWorkDir work_dir;
  auto base = kellu::Context(Context::Background(), include::InboundRegistry(), include::OutboundRegistry(),
                             include::EndpointRegistry(), include::DNSTransportRegistry(), include::ServiceRegistry());
  auto service = NewStartedService(base, std::make_shared<testing::RecordingHandler>(), false, 200);
  const std::string config = R"({"outbounds":[
    {"type":"socks","tag":"proxy","server":"127.0.0.1","server_port":9,"detour":"via"},
    {"type":"direct","tag":"via","connect_timeout":"1s"}]})";
  struct Held {
    std::weak_ptr<kellu::Kellu> core;
    std::weak_ptr<route::Router> router;
    std::weak_ptr<adapter::Outbound> proxy;
    bool Expired() const { return core.expired() && router.expired() && proxy.expired(); }
  };
  auto hold = [&] {
    auto core = service->Instance()->Zaz();
    return Held{core, core->Router(), core->Outbound()->Outbound("proxy")};
  };
  ASSERT_FALSE(service->StartOrReloadService(config, nullptr)) << service->CurrentStatus().error_message;
  Held first = hold();
  ASSERT_FALSE(first.proxy.expired());
  ASSERT_FALSE(service->StartOrReloadService(config, nullptr));
  EXPECT_TRUE(first.Expired()) << "reload kept the old core";
  Held second = hold();
  ASSERT_FALSE(service->CloseService());
  EXPECT_TRUE(second.Expired()) << "stop kept the core";
  service->Close();
}

TEST(WrapperDebugTest, DebugFlagCopiesLinesToTheHandler) {
  for (bool debug : {true, false}) {
    auto handler = std::make_shared<testing::RecordingHandler>();
    auto service = NewStartedService(Context::Background(), handler, debug, 200);
    service->WriteMessage(log::kLevelInfo, "hello");
    EXPECT_EQ(handler->debug_lines, debug ? std::vector<std::string>{"hello"} : std::vector<std::string>{});
    service->Close();
  }
}

}  // namespace
}  // namespace quorlane::daemon
