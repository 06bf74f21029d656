// The URL-test group inside started cores whose members reach a loopback
// web server with delays of their own: how it chooses by stored results,
// what its runs test, when its ticker runs, what a switch closes, and that
// a closed core leaves none of its tasks behind.
#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <map>
#include <mutex>

#include "core/common/context_asio.h"
#include "core/common/interrupt/group.h"
#include "core/common/network/timeout.h"
#include "core/common/network/task_group.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/service/registry.h"
#include "core/option/direct.h"
#include "core/protocol/group/urltest.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/urltest/web_server.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/started_core.h"
#include "tests/support/wait_until.h"

namespace quorlane::group {
namespace {

using namespace std::chrono_literals;
using experimental_testing::CoreDocument;
using experimental_testing::StartedCore;
using urltest_testing::WebServer;

// A member that reaches loopback destinations after a delay of its own
// (or refuses them when `dead`).
class DelayedMember final : public adapter::Outbound {
 public:
  explicit DelayedMember(std::string tag) : tag_(std::move(tag)) {}
  std::string Type() const override { return "delayed"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string,
                                                      network::Socksaddr destination) override {
    // Counted before the delay, so cancelled and refused dials count as well.
    ++dials;
    // Timeout yields true when the context is done before the delay has passed, and the dial then
    // ends with the context's error. This lets a closing core cut a long delay short. A delay of 0
    // skips the wait.
    if (delay.load().count() > 0 && co_await network::Timeout(WaitDone(ctx), delay.load())) co_return ctx.Err();
    // Read after the delay, so setting `dead` also affects a dial that is still waiting.
    if (dead) co_return Error::New("dead member " + tag_);
    auto conn = co_await network::DialTcp(ctx, destination);
    if (!conn.ok()) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return Error::New("no datagrams");
  }

  // Atomic because tests change and read these while the group's own runs may be dialling.
  std::atomic<std::chrono::milliseconds> delay{0ms};
  std::atomic<bool> dead{false};
  std::atomic<int> dials{0};

 private:
  std::string tag_;
};

// The wall clock the group reads, moved on by the test.
struct FakeClock {
  // Guards `now`, which the group reads through the registered clock while the test moves it on.
  std::mutex mu;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu);
    // The cast is needed because the system clock's duration can be coarser than nanoseconds, and
    // that conversion is not implicit.
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
};

class URLTestGroupTest : public ::testing::Test {
 protected:
  // Starts a core with delayed members named in `members` and the group
  // "auto" over them with further keys `more`.
  Error StartCore(std::vector<std::string> members, const std::string& more = "") {
    auto registry = include::OutboundRegistry();
    registry->Register<option::DirectOutboundOptions>(
        "delayed",
        [this](const Context&, adapter::RouterPtr, adapter::LoggerPtr, const std::string& tag,
               option::DirectOutboundOptions) -> Result<std::shared_ptr<adapter::Outbound>> {
          auto member = std::make_shared<DelayedMember>(tag);
          // The delay has to be in place before the core starts, as the post-start run may dial at
          // once. Tests therefore fill delays_ before StartCore; a tag without an entry keeps a
          // delay of 0.
          if (auto it = delays_.find(tag); it != delays_.end()) member->delay = it->second;
          members_[tag] = member;
          return std::shared_ptr<adapter::Outbound>(member);
        });
    Context base = service::ContextWithRegistry(Context());
    service::Register<adapter::OutboundRegistry>(base, registry);
    service::Register<option::OutboundOptionsRegistry>(base, registry);
    // The group reads the time through this callback, so results age when a test advances clock_.
    // The callback captures the fixture, which must outlive the core.
    service::Register<URLTestClock>(base, std::make_shared<URLTestClock>(URLTestClock{[this] { return clock_.Now(); }}));
    // The storage is shared with the core: tests plant results in it and read back what the group
    // stored. A test that wants an empty one must replace history_ before this point.
    service::Register<clashapi::URLTestHistoryStorage>(base, history_);
    service::Register<adapter::PauseManager>(base, pause_);
    std::string outbounds, list;
    // Each member object ends with a comma because the group object follows it, while the list of
    // tags has commas just between entries. Members a and b give "a", "b", and no members give an
    // empty list.
    for (const auto& tag : members) {
      outbounds += R"({"type": "delayed", "tag": ")" + tag + R"("},)";
      list += (list.empty() ? "\"" : ", \"") + tag + "\"";
    }
    Error err = core_.Start(CoreDocument(dir_.path(), "",
                                         R"("outbounds": [)" + outbounds +
                                             R"( {"type": "urltest", "tag": "auto", "url": ")" + server_.URL() +
                                             R"(", "outbounds": [)" + list + "]" + more + "}]"),
                            base);
    // After a refused start group_ is left as it was, so it may be used only when no error came
    // back.
    if (!err) group_ = std::dynamic_pointer_cast<URLTestOutbound>(core_.core().Outbound()->Outbound("auto"));
    return err;
  }
  void Store(const std::string& tag, uint16_t delay) {
    // Stamped with the test's clock, so the result counts as fresh until that clock is advanced
    // past the interval.
    history_->StoreURLTestHistory(tag, clashapi::URLTestHistory{clock_.Now(), delay});
  }
  // Blocks until the run has ended and returns the delays it measured. The table is empty when no
  // result was due for a test, and also when another run was under way.
  std::map<std::string, uint16_t> Run(bool force) {
    return nettest::Await(io_, [&]() -> network::Task<std::optional<std::map<std::string, uint16_t>>> {
             co_return co_await group_->URLTest(force);
           })
        .value();
  }
  // Dials the web server through the group and gives null on failure. This counts as a use of the
  // group and can start its ticker.
  network::ConnPtr Dial(Context ctx = Context()) {
    auto conn = nettest::Await(io_, [&] {
      return group_->DialContext(ctx, "tcp", network::Socksaddr::FromHost("127.0.0.1", server_.port()));
    });
    return conn.ok() ? *conn : nullptr;
  }
  // The post-start run has ended: it always makes a first choice.
  bool Settled() {
    // Now() is empty until a first choice exists. Tests wait here first, so that the post-start
    // run does not mix with the results they store or count.
    return testutil::WaitUntil([&] { return !group_->Now().empty(); });
  }

  // Destruction runs in reverse order, so the core goes before the clock its callback reads, the
  // storage it shares, the io thread and the web server.
  WebServer server_;
  nettest::IoThread io_;
  FakeClock clock_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::shared_ptr<DelayedMember>> members_;
  std::shared_ptr<clashapi::HistoryStorage> history_ = std::make_shared<clashapi::HistoryStorage>();
  std::shared_ptr<adapter::PauseManager> pause_ = std::make_shared<adapter::PauseManager>();
  cachefile::testing::TempDir dir_;
  StartedCore core_;
  std::shared_ptr<URLTestOutbound> group_;
};

TEST_F(URLTestGroupTest, ChoosesByStoredResultsWithinTheTolerance) {
  struct Step {
    std::map<std::string, uint16_t> results;
    std::string want;
    // Whether the run is expected to shrink the set of tracked connections.
    bool interrupted;
  };
  struct Case {
    const char* name;
    std::string more;
    // Stored before the start, so the post-start run tests nothing and
    // makes the first choice from them.
    std::map<std::string, uint16_t> initial;
    std::string first;
    std::vector<Step> steps;
  };
  // Without a "tolerance" key, a lead of 20 or 40 ms keeps the current member and a lead of 60 ms
  // replaces it: from a at 120, b at 80 changes nothing and b at 60 wins. In the last case 10 +
  // 65535 is 65545, which would wrap to 9 in 16 bits; 9 is below 120, and b would win wrongly.
  const Case cases[] = {
      {"the first member with a result stays within the tolerance", "", {{"a", 120}, {"b", 100}}, "a", {}},
      {"a member faster by more than the tolerance wins", "", {{"a", 120}, {"b", 60}}, "b", {}},
      {"the current choice is kept within the tolerance, replaced beyond it",
       "",
       {{"a", 120}, {"b", 200}},
       "a",
       {{{{"b", 80}}, "a", false}, {{{"b", 60}}, "b", true}, {{{"b", 60}}, "b", false}}},
      {"a delay of 0 counts as no candidate", "", {{"a", 0}, {"b", 300}}, "b", {}},
      {"a large tolerance does not wrap round", R"(, "tolerance": 65535)", {{"a", 120}, {"b", 10}}, "a", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new storage for each case keeps results of the case before from deciding the first choice.
    // It must be filled before the start, which passes it to the core.
    history_ = std::make_shared<clashapi::HistoryStorage>();
    for (const auto& [tag, delay] : c.initial) Store(tag, delay);
    ASSERT_FALSE(StartCore({"a", "b"}, c.more));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(group_->Now(), c.first);
    EXPECT_EQ(members_["a"]->dials + members_["b"]->dials, 0) << "fresh results are not tested again";
    // An open connection without the external marker gives a switch something to close.
    auto tracked = Dial();
    ASSERT_TRUE(tracked);
    for (const auto& step : c.steps) {
      for (const auto& [tag, delay] : step.results) Store(tag, delay);
      size_t before = group_->Engine()->Interrupts().Size();
      // Fresh results mean nothing is tested, yet the run still makes its choice again from what
      // is stored.
      EXPECT_TRUE(Run(false).empty());
      EXPECT_EQ(group_->Now(), step.want);
      // When the third case repeats b at 60, the choice is b already and the tracked connection is
      // gone, so the size stays at 0 and nothing counts as interrupted.
      EXPECT_EQ(group_->Engine()->Interrupts().Size() < before, step.interrupted);
    }
    (void)tracked->Close();
    // Drops the fixture's own reference before the core closes.
    group_.reset();
    ASSERT_FALSE(core_.Close());
  }
}

TEST_F(URLTestGroupTest, TestsTheMembersThroughThemselves) {
  delays_ = {{"fast", 20ms}, {"slow", 250ms}};
  ASSERT_FALSE(StartCore({"slow", "fast", "dead"}));
  ASSERT_TRUE(Settled());
  // Set after the post-start run, in which this member still answered. The forced run below then
  // has a stored result to remove.
  members_["dead"]->dead = true;
  auto table = Run(true);
  ASSERT_EQ(table.count("fast"), 1u);
  ASSERT_EQ(table.count("slow"), 1u);
  EXPECT_EQ(table.count("dead"), 0u);
  // The member waits 250 ms before it connects, and the measured delay includes the dial.
  EXPECT_GE(table["slow"], 250);
  EXPECT_LT(table["fast"], table["slow"]);
  EXPECT_EQ(group_->Now(), "fast");
  EXPECT_EQ(history_->LoadURLTestHistory("fast")->delay, table["fast"]);
  EXPECT_FALSE(history_->LoadURLTestHistory("dead")) << "a failed test forgets the member's result";
  for (const auto& line : server_.Requests()) EXPECT_EQ(line, "HEAD /generate_204 HTTP/1.1");

  // Fresh results are not tested again unless forced.
  int dials = members_["fast"]->dials;
  // Unchanged dials show that the empty table means no test, rather than tests that failed.
  EXPECT_TRUE(Run(false).empty());
  EXPECT_EQ(members_["fast"]->dials, dials);
  // Moves the test's clock, so the results go stale without any real waiting.
  clock_.Advance(4min);
  EXPECT_EQ(Run(false).count("fast"), 1u) << "a result older than the interval is tested again";
}

TEST_F(URLTestGroupTest, RunsAtMostTenTestsAndOneRunAtATime) {
  std::vector<std::string> members;
  // More members than the limit of ten, so that a run has tests left to queue.
  for (int i = 0; i < 15; ++i) {
    members.push_back("m" + std::to_string(i));
  }
  // Every answer waits for ten tests at once, then a while longer, in
  // which an eleventh would show.
  server_.SetHold(10);
  server_.SetWait(300ms);
  ASSERT_FALSE(StartCore(members));
  // The post-start run is under way: another run finds it and returns at once.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !server_.Requests().empty(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Run(true).empty());
  // Each answer is held for at least 300 ms, so a return within 250 ms cannot have waited for the
  // run under way.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_TRUE(Settled());
  // The hold shows that ten tests do run together, and the extra wait gives an eleventh time to
  // appear, so the count is exact in both directions.
  EXPECT_EQ(server_.MaxConcurrent(), 10);
  // The run ends just after it has made its choice: a run asked for in
  // between still finds it under way.
  std::map<std::string, uint16_t> next;
  // An empty table here means the earlier run was still ending, so the request is repeated until
  // one really tests.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    next = Run(true);
    return !next.empty();
  })) << "once the run has ended the next one tests";
  EXPECT_EQ(next.size(), 15u);
}

TEST_F(URLTestGroupTest, TickerRunsWhileInUseAndRestartsAfterIdling) {
  ASSERT_FALSE(StartCore({"a", "b"}, R"(, "interval": "50ms", "idle_timeout": "100ms")"));
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(group_->Engine()->TickerRunning()) << "a group never used starts no ticker";
  size_t after_start = server_.Requests().size();
  // One request for each member, both from the post-start run.
  EXPECT_EQ(after_start, 2u);

  ASSERT_TRUE(Dial());
  EXPECT_TRUE(group_->Engine()->TickerRunning());
  // The clock keeps moving while the test waits, so a tick finds the group
  // idle however the ticker's first step fell.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    // An hour on the test's clock is far beyond the idle time-out of 100 ms, so the next tick
    // finds the group unused for too long.
    clock_.Advance(1h);
    return !group_->Engine()->TickerRunning();
  }))
      << "the ticker stops once the idle time-out has passed without use";
  size_t stopped = server_.Requests().size();

  // The next use, long after the last, restarts it and tests at once.
  clock_.Advance(1h);
  ASSERT_TRUE(Dial());
  EXPECT_TRUE(group_->Engine()->TickerRunning());
  // Both results are stale by now, so a run adds one request for each of the two members.
  EXPECT_TRUE(testutil::WaitUntil([&] { return server_.Requests().size() >= stopped + 2; }));
}

// A paused device or network stops the tests; on wake they come again.
// The clock moves on while the test waits, so every result is stale when
// a tick comes.
TEST_F(URLTestGroupTest, TickerStandsStillWhilePaused) {
  // The long idle time-out keeps the ticker alive although the clock moves on. A wait of 400 ms
  // makes at most about 80 steps of 100 ms, some 8 s of the hour.
  ASSERT_FALSE(StartCore({"a", "b"}, R"(, "interval": "50ms", "idle_timeout": "1h")"));
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(Dial());
  auto tested_again = [&](size_t since) {
    return testutil::WaitUntil([&] {
      // Each step is twice the interval of 50 ms, so one step is enough to make the results stale.
      clock_.Advance(100ms);
      return server_.Requests().size() >= since + 2;
    });
  };
  // The clock has to move during the pause too. With fresh results a tick would test nothing
  // anyway, and the silence would not show that the pause works.
  auto wait = [&](std::chrono::milliseconds how_long) {
    for (auto until = std::chrono::steady_clock::now() + how_long; std::chrono::steady_clock::now() < until;) {
      clock_.Advance(100ms);
      std::this_thread::sleep_for(5ms);
    }
  };
  ASSERT_TRUE(tested_again(server_.Requests().size())) << "the ticker tests";
  for (bool device : {true, false}) {
    device ? pause_->DevicePause() : pause_->NetworkPause();
    wait(150ms);  // a run under way when the pause came ends
    size_t paused = server_.Requests().size();
    // Eight intervals of 50 ms pass here, so a ticker that ignored the pause would have sent
    // requests.
    wait(400ms);
    EXPECT_EQ(server_.Requests().size(), paused) << (device ? "device" : "network") << " pause";
    // A pause suspends the tests but does not end the ticker, so they resume after the wake
    // without another dial.
    EXPECT_TRUE(group_->Engine()->TickerRunning());
    device ? pause_->DeviceWake() : pause_->NetworkWake();
    EXPECT_TRUE(tested_again(paused)) << "tests after wake";
  }
}

TEST_F(URLTestGroupTest, SwitchClosesInternalConnectionsAndExternalOnlyWhenAsked) {
  for (bool interrupt_external : {false, true}) {
    SCOPED_TRACE(interrupt_external);
    ASSERT_FALSE(StartCore({"a", "b"}, interrupt_external ? R"(, "interrupt_exist_connections": true)" : ""));
    ASSERT_TRUE(Settled());
    // Fixed results replace the measured ones and make the first choice certain: a leads by 100
    // ms, enough to win even if b was current. In the second pass that is the case, because the
    // storage still holds b at 10 from the first.
    Store("a", 100);
    Store("b", 200);
    Run(false);
    ASSERT_EQ(group_->Now(), "a");
    auto internal = Dial();
    auto external = Dial(interrupt::ContextWithIsExternalConnection(Context()));
    ASSERT_TRUE(internal && external);
    EXPECT_EQ(group_->Engine()->Interrupts().Size(), 2u);
    // Now b leads by 90 ms, beyond the tolerance, so the next run switches.
    Store("b", 10);
    Run(false);
    EXPECT_EQ(group_->Now(), "b");
    // The unmarked connection is closed in both passes; the marked one stays tracked unless the
    // option is set.
    EXPECT_EQ(group_->Engine()->Interrupts().Size(), interrupt_external ? 0u : 1u);
    (void)internal->Close();
    (void)external->Close();
    // The fixture lets go of the group before the core closes, and the next pass fetches the new
    // one.
    group_.reset();
    ASSERT_FALSE(core_.Close());
  }
}

TEST_F(URLTestGroupTest, DialsFollowTheChoiceAndForgetAFailedMember) {
  ASSERT_FALSE(StartCore({"a", "b"}));
  ASSERT_TRUE(Settled());
  Store("a", 100);
  Store("b", 10);
  Run(false);
  ASSERT_EQ(group_->Now(), "b");
  struct Case {
    std::string network;
    std::string error;
  };
  // The member ignores the network name, so success shows that the group accepts it. The refusal
  // of "ip" comes from the group itself.
  const Case cases[] = {{"tcp6", ""}, {"udp", ""}, {"ip", "unknown network: ip"}};
  for (const auto& c : cases) {
    auto conn = nettest::Await(io_, [&] {
      return group_->DialContext(Context(), c.network, network::Socksaddr::FromHost("127.0.0.1", server_.port()));
    });
    if (c.error.empty()) {
      EXPECT_TRUE(conn.ok()) << c.network;
      if (conn.ok()) (void)(*conn)->Close();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Text(), c.error);
    }
  }
  // The stored result still favours b, so the next dial goes to the dead member. It fails without
  // falling back to a, whose result is kept.
  members_["b"]->dead = true;
  EXPECT_FALSE(Dial());
  EXPECT_FALSE(history_->LoadURLTestHistory("b")) << "a failed dial forgets the member's result";
  EXPECT_TRUE(history_->LoadURLTestHistory("a"));
}

TEST_F(URLTestGroupTest, RefusedConfigurationsNameTheCause) {
  struct Case {
    std::vector<std::string> members;
    std::string more, want;
  };
  // The second case sets no interval, so the default is compared with an idle time-out of one
  // minute and found longer.
  const Case cases[] = {
      {{}, "", "missing tags"},
      {{"a"}, R"(, "idle_timeout": "1m")", "interval must be less or equal than idle_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error err = StartCore(c.members, c.more);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
}

TEST_F(URLTestGroupTest, ClosedCoreLeavesNoTaskBehind) {
  // The count covers the whole process, so it is compared with its value before the start rather
  // than with 0.
  size_t before = network::TaskGroup::RunningInProcess();
  // Two seconds keep the post-start tests in flight when the core is closed.
  delays_ = {{"a", 2s}, {"b", 2s}};
  ASSERT_FALSE(StartCore({"a", "b"}, R"(, "interval": "50ms", "idle_timeout": "100ms")"));
  group_->Engine()->Touch();  // starts the ticker beside the post-start run
  EXPECT_GT(network::TaskGroup::RunningInProcess(), before);
  auto start = std::chrono::steady_clock::now();
  group_.reset();
  ASSERT_FALSE(core_.Close());
  // The limit lies below the members' delay of 2 s, so a close that waited for the dials to finish
  // would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the tests in flight are cancelled";
  // Checked right after Close returns, so the close itself must have waited for the cancelled
  // tasks to end.
  EXPECT_EQ(network::TaskGroup::RunningInProcess(), before);
}

}  // namespace
}  // namespace quorlane::group
