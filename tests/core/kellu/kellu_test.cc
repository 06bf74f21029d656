/*
 * Runs whole cores through building, starting and closing, mostly with test components that write
 * each lifecycle step into a shared journal. The fixture turns a JSON fragment into options, hands
 * them to New, and lets a test read back the journal and the log file. The journal can also be
 * told to fail a step or to make it slow, and time comes from a manual clock, so durations in the
 * log are exact. The tests cover the order of stages, error texts, the release of the object
 * graph, the fallback outbound and the platform writer with its controller.
 */
#include "core/kellu/kellu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/kellu/context.h"
#include "core/kellu/debug.h"
#include "core/kellu/hooks.h"
#include "core/common/service/registry.h"
#include "core/include/registry.h"
#include "core/option/options.h"
#include "tests/core/adapter/test_components.h"

namespace quorlane::kellu {
namespace {

using testing::TestRegistries;
using Events = std::vector<std::string>;

// Builds cores from documents with the test registries, logging plain lines
// to a file, on a manual clock.
class KelluTest : public ::testing::Test {
 protected:
  // The process id and the test name together make the directory unique, so tests running side by
  // side don't share a log. The journal gets the fixture's clock, so a slow step moves the time
  // that the core measures.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kellu-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_path_ = (dir_ / "core.log").string();
    r_.journal->clock = clock_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call wraps the same registries in a new context, so one core's registrations don't leak
  // into the next while the journal stays shared.
  quorlane::Context Ctx() {
    return Context(quorlane::Context(), r_.inbound, r_.outbound, r_.endpoint, r_.dns, r_.service);
  }

  // `body` is the document without its braces; the log section is added.
  Result<std::shared_ptr<Kellu>> Build(const std::string& body, std::shared_ptr<log::PlatformWriter> platform = {}) {
    // A body such as "outbounds": [...] becomes {"log": {...}, "outbounds": [...]}. For an empty
    // body the comma is left out, since a trailing comma would make the JSON invalid.
    std::string doc =
        "{\"log\": {\"output\": \"" + log_path_ + "\", \"level\": \"trace\"}" + (body.empty() ? "" : ", " + body) + "}";
    auto ctx = Ctx();
    auto options = option::ReadConfigDocument(ctx, doc);
    // A document that can't be read comes back as the same kind of result as a failed build, so
    // tests check both in one way.
    if (!options) return options.error();
    Options o;
    o.options = std::move(options).value();
    o.context = ctx;
    o.platform_log_writer = std::move(platform);
    return New(std::move(o));
  }
  // Reads the file anew at each call, so it also sees lines written since the last one.
  std::vector<std::string> LogLines() {
    std::ifstream in(log_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Compares whole lines, level included. A line with a prefix or suffix doesn't count.
  bool Logged(const std::string& line) {
    auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The match is anchored at the beginning, so "start " doesn't pick up the "post-start" events.
  Events Matching(const std::string& prefix) {
    Events out;
    for (auto& e : r_.journal->Events())
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

  // Member order matters: scoped_ is built from clock_, and destruction runs backwards, so the
  // clock outlives the scope that installs it.
  std::shared_ptr<taskmonitor::ManualClock> clock_ = std::make_shared<taskmonitor::ManualClock>();
  taskmonitor::ScopedClock scoped_{clock_};
  TestRegistries r_;
  std::filesystem::path dir_;
  std::string log_path_;
};

// Outbound b is listed before a but depends on it, and the second inbound has no tag. The start
// test relies on both to tell document order from dependency order and to see the index used as a
// tag.
constexpr const char* kThreeItems = R"(
  "dns": {"servers": [{"type": "test", "tag": "d"}]},
  "inbounds": [{"type": "test", "tag": "in"}, {"type": "test"}],
  "outbounds": [{"type": "test", "tag": "b", "dependencies": ["a"]}, {"type": "test", "tag": "a"}],
  "services": [{"type": "test", "tag": "s"}])";

// Initialization and start use different orders. Components are created with DNS first and the
// outbounds as listed, b then a. Starting takes the outbounds first, with a ahead of b because b
// needs it, and DNS after them.
TEST_F(KelluTest, StartsInStagesAndClosesInOrder) {
  auto core = Build(kThreeItems);
  ASSERT_TRUE(core.ok()) << core.error().Text();
  EXPECT_EQ((*core)->Inbound()->Get("1")->Tag(), "1") << "an untagged item takes its index";
  EXPECT_EQ((*core)->Outbound()->Default()->Tag(), "b") << "without \"final\" the first outbound";

  ASSERT_FALSE((*core)->Start());
  EXPECT_TRUE(Logged("INFO quorlane started (0.00s)"));
  EXPECT_EQ(Matching("start "), (Events{"start outbound a", "start outbound b", "start dns d", "start inbound in",
                                        "start inbound 1", "start service s"}));
  EXPECT_EQ(Matching("initialize "), (Events{"initialize dns d", "initialize outbound b", "initialize outbound a",
                                             "initialize inbound in", "initialize inbound 1", "initialize service s"}));

  // Drops the start events, so that the list compared below holds just those of Close.
  r_.journal->events.clear();
  // Two failing steps show that Close doesn't stop at the first error: each remaining component is
  // still closed, and both errors come back joined in one text.
  r_.journal->fail = {"close inbound 1", "close outbound a"};
  EXPECT_EQ((*core)->Close().Text(),
            "(close inbound: close inbound/test[1]: close inbound 1 failed | "
            "close outbound: close outbound/test[a]: close outbound a failed)");
  // Services go first and DNS last, so the parts that take in traffic are gone before those they
  // send it through. A step that fails is still recorded.
  EXPECT_EQ(r_.journal->Events(), (Events{"close service s", "close inbound in", "close inbound 1", "close outbound b",
                                          "close outbound a", "close dns d"}));
  EXPECT_EQ((*core)->Close().Text(), "file already closed");
  EXPECT_EQ(r_.journal->Events().size(), 6u) << "the second close closes nothing";
}

// Each document can be read but not built. The number in a message is the zero-based position in
// the list, not the tag: with two good outbounds ahead of it, the broken one is outbound[2].
TEST_F(KelluTest, CreationFailures) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The fakeip cases reach the same error in two ways: the server is named as "final", or "final"
  // is absent and the first server becomes the default. A third case has a valid default and fails
  // on the second fakeip server.
  const Case cases[] = {
      {R"("outbounds": [{"type": "test", "tag": "a"}, {"type": "test"}, {"type": "broken"}])",
       "initialize outbound[2]: outbound type broken is not available in this build"},
      {R"("inbounds": [{"type": "test", "tag": "x"}, {"type": "broken"}])",
       "initialize inbound[1]: inbound type broken is not available in this build"},
      {R"("dns": {"servers": [{"type": "test", "tag": "t"}, {"type": "broken"}]})",
       "initialize DNS server[1]: dns server type broken is not available in this build"},
      {R"("dns": {"servers": [{"type": "fakeip", "tag": "f"}], "final": "f"})",
       "initialize DNS server[0]: default server cannot be fakeip"},
      {R"("dns": {"servers": [{"type": "fakeip", "tag": "f"}, {"type": "test", "tag": "t"}]})",
       "initialize DNS server[0]: default server cannot be fakeip"},
      {R"("dns": {"servers": [{"type": "test", "tag": "t"}, {"type": "fakeip", "tag": "f"}, {"type": "fakeip", "tag": "g"}]})",
       "initialize DNS server[2]: multiple fakeip server are not supported"},
      {R"("experimental": {"debug": {"oom_killer": false}})",
       "legacy oom_killer in debug options is removed, use oom-killer service instead"},
      {R"("certificate": {"store": "bogus"})", "unknown certificate store: bogus"},
      {R"("route": {"override_android_vpn": true})",
       "initialize network manager: `override_android_vpn` is only supported on Android"},
      {R"("route": {"default_network_strategy": "fallback"})",
       "initialize network manager: `auto_detect_interface` is required by `default_network_strategy`"},
      {R"("experimental": {"v2ray_api": {"listen": "127.0.0.1:8080"}})",
       "create v2ray-server: v2ray api is not included in this build, rebuild with -tags with_v2ray_api"},
      {R"("experimental": {"clash_api": {}})", "create clash-server: invalid argument"},
      {R"("ntp": {"enabled": true, "server": "time.example.com", "server_port": 123})",
       "create NTP service: NTP client is not available in this build"},
  };
  for (const auto& c : cases) {
    auto core = Build(c.body);
    ASSERT_FALSE(core.ok()) << c.body;
    EXPECT_EQ(core.error().Text(), c.error);
  }

  // Fills in the options by hand and goes straight to New. The level name is case-sensitive, and
  // the error shows both the step that failed and its cause.
  Options bad_level;
  bad_level.context = Ctx();
  bad_level.options.log = option::LogOptions{};
  bad_level.options.log->level = "Info";
  auto core = New(bad_level);
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().Text(), "create log factory: parse log level: unknown log level: Info");

  // A context without registries gives an error that names what is missing instead of a crash.
  auto bare = New(Options{});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Text(), "missing endpoint registry in context");
}

// These cores build without error and fail in Start. Start must then close what was built, which
// shows in two ways: the journal has the close of outbound a, and a later Close reports that the
// instance is closed already.
TEST_F(KelluTest, StartFailuresCloseTheWholeInstance) {
  struct Case {
    std::string body;
    std::string fail;  // journal event that fails
    std::string error;
  };
  // The first case is made to fail by the journal, late in the start. The other two fail because
  // of the configuration: a dependency circle between a and b, and a default outbound that doesn't
  // exist.
  const Case cases[] = {
      {kThreeItems, "post-start inbound in", "post-start inbound/test[in]: post-start inbound in failed"},
      {R"("outbounds": [{"type": "test", "tag": "a", "dependencies": ["b"]},
                        {"type": "test", "tag": "b", "dependencies": ["a"]}])",
       "", "circular outbound dependency: a -> b -> a"},
      {R"("outbounds": [{"type": "test", "tag": "a"}], "route": {"final": "x"})", "", "default outbound not found: x"},
  };
  for (const auto& c : cases) {
    // The cases share one journal, so events left from the case before would satisfy the check for
    // a close event.
    r_.journal->events.clear();
    r_.journal->fail = {c.fail};
    auto core = Build(c.body);
    ASSERT_TRUE(core.ok()) << core.error().Text();
    EXPECT_EQ((*core)->Start().Text(), c.error);
    EXPECT_FALSE(Matching("close outbound a").empty()) << c.error;
    EXPECT_EQ((*core)->Close().Text(), "file already closed");
  }
}

// The core's components hold the context whose registry holds them: Close,
// a failed build and a core dropped unclosed each free the graph, and what
// the caller registered stays for the next core.
TEST_F(KelluTest, CloseFreesTheGraphAndKeepsTheCallersRegistrations) {
  struct Case {
    const char* name;
    std::string body;
    bool close;
  };
  const Case cases[] = {
      {"closed", kThreeItems, true},
      {"dropped unclosed", kThreeItems, false},
      {"failed build", R"("outbounds": [{"type": "test", "tag": "a"}, {"type": "broken"}])", true},
  };
  for (const auto& c : cases) {
    auto ctx = Ctx();
    // Stands in for something the caller registered. It has to survive the core, unlike what the
    // core itself registers.
    auto mine = std::make_shared<int>(7);
    service::Register<int>(ctx, mine);
    // A weak pointer, so that the test doesn't keep alive the graph whose release it checks.
    std::weak_ptr<adapter::inbound::Manager> inbound;
    {
      // The inner block ends the life of the document, the options and the core, leaving just the
      // context and the caller's own value for the checks after it.
      auto doc = option::ReadConfigDocument(ctx, "{" + c.body + "}");
      ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().Text();
      Options o;
      o.options = std::move(doc).value();
      o.context = ctx;
      auto core = New(std::move(o));
      EXPECT_EQ(core.ok(), std::string(c.name) != "failed build") << c.name;
      if (core.ok()) {
        inbound = (*core)->Inbound();
        // While the core lives, its manager can be found through the caller's context. The same
        // lookup has to give null after the block.
        EXPECT_EQ(service::FromContext<adapter::InboundManager>(ctx), inbound.lock()) << c.name;
        if (c.close) (void)(*core)->Close();
      }
    }
    // In the failed build the weak pointer was never set, so there the lookup on the next line is
    // what shows that nothing stayed behind.
    EXPECT_TRUE(inbound.expired()) << c.name;
    EXPECT_EQ(service::FromContext<adapter::InboundManager>(ctx), nullptr) << c.name;
    EXPECT_EQ(service::FromContext<int>(ctx), mine) << c.name;
    EXPECT_NE(service::FromContext<adapter::InboundRegistry>(ctx), nullptr) << c.name;
  }
}

// With no outbounds in the document the core supplies one itself, with both type and tag "direct",
// and makes it the default.
TEST_F(KelluTest, FallbackDirectOutboundIsTheDefault) {
  auto core = Build("");
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_FALSE((*core)->Start());
  auto fallback = (*core)->Outbound()->Default();
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->Type(), "direct");
  EXPECT_EQ(fallback->Tag(), "direct");
  EXPECT_FALSE((*core)->Close());
}

// Uses the real registries in place of the test ones. The configured direct outbound starts and
// closes, then a second document with a detour is read without error and refused by New.
TEST_F(KelluTest, BuiltInRegistriesStartACoreWithTheDirectFallback) {
  auto ctx = include::WithRegistries(quorlane::Context());
  auto doc =
      option::ReadConfigDocument(ctx, R"({"log": {"disabled": true}, "outbounds": [{"type": "direct", "tag": "d"}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  Options o;
  o.options = *doc;
  o.context = ctx;
  auto core = New(o);
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_FALSE((*core)->Start());
  EXPECT_EQ((*core)->Outbound()->Default()->Type(), "direct");
  EXPECT_FALSE((*core)->Close());

  auto detour = option::ReadConfigDocument(ctx, R"({"outbounds": [{"type": "direct", "detour": "x"}]})");
  ASSERT_TRUE(detour.ok()) << detour.error().Text();
  o.options = *detour;
  // A new context keeps the second core apart from what the first one registered.
  o.context = include::WithRegistries(quorlane::Context());
  auto refused = New(o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "initialize outbound[0]: `detour` is not supported in direct context");
}

// The 11.5 seconds are spent on the manual clock during one outbound's start. They show up three
// times: in the outbound's own step, in the manager step around it and in the total. The warning
// comes with the outbound's step.
TEST_F(KelluTest, SlowStepsAreTimedAndWarned) {
  r_.journal->slow["start outbound a"] = std::chrono::milliseconds(11'500);
  auto core = Build(R"("outbounds": [{"type": "test", "tag": "a"}])");
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_FALSE((*core)->Start());
  ASSERT_FALSE((*core)->Close());
  for (const char* line : {"TRACE outbound: start outbound/test[a]...",
                           "WARN outbound: start outbound/test[a] take too much time to finish!",
                           "TRACE outbound: start outbound/test[a] completed (11.50s)", "TRACE start manager...",
                           "TRACE start manager completed (11.50s)", "INFO quorlane started (11.50s)"})
    EXPECT_TRUE(Logged(line)) << line;
}

TEST_F(KelluTest, DebugSectionSetsTheSoftMemoryLimit) {
  auto core = Build(R"("experimental": {"debug": {"memory_limit": "300MB", "gc_percent": 50, "max_threads": 10}})");
  ASSERT_TRUE(core.ok()) << core.error().Text();
  EXPECT_EQ(SoftMemoryLimit(), 200u << 20);
}

// Under a platform writer the controller is always wanted: it comes from
// its hook, tracks the router's connections and starts as a named service.
TEST_F(KelluTest, PlatformWriterGetsEveryLineAndTheController) {
  struct Lines : log::PlatformWriter {
    std::mutex mu;
    std::vector<std::string> lines;
    void WriteMessage(log::Level, std::string line) override {
      // Log lines may arrive from several threads, so the list is guarded.
      std::lock_guard lock(mu);
      lines.push_back(line);
    }
  };
  struct Clash : adapter::ClashServer {
    std::shared_ptr<testing::Journal> journal;
    std::string Mode() const override { return "rule"; }
    Error Start(adapter::StartStage stage) override {
      return journal->Record("clash " + std::string(adapter::StageName(stage)));
    }
    Error Close() override { return journal->Record("clash close"); }
    network::ConnPtr RoutedConnection(const quorlane::Context&, network::ConnPtr c,
                                      std::shared_ptr<adapter::InboundContext>, adapter::RulePtr,
                                      std::shared_ptr<adapter::Outbound>) override {
      return c;
    }
    network::PacketConnPtr RoutedPacketConnection(const quorlane::Context&, network::PacketConnPtr c,
                                                  std::shared_ptr<adapter::InboundContext>, adapter::RulePtr,
                                                  std::shared_ptr<adapter::Outbound>) override {
      return c;
    }
  };
  auto clash = std::make_shared<Clash>();
  clash->journal = r_.journal;
  // The hook is process-wide. It returns the object made above, so the test can watch the instance
  // that the core uses.
  SetClashServerConstructor([clash](const quorlane::Context&, log::FactoryPtr,
                                    option::ClashAPIOptions) -> Result<std::shared_ptr<adapter::ClashServer>> {
    return std::shared_ptr<adapter::ClashServer>(clash);
  });
  auto platform = std::make_shared<Lines>();
  auto core = Build("", platform);
  // Removed right after the build and before the first assertion, which could leave the test
  // early. Later tests then don't meet this controller.
  SetClashServerConstructor({});
  ASSERT_TRUE(core.ok()) << core.error().Text();
  ASSERT_FALSE((*core)->Start());
  ASSERT_FALSE((*core)->Close());
  // The document has no controller section, yet the controller passes through the four stages in
  // order and is closed once.
  EXPECT_EQ(Matching("clash"),
            (Events{"clash initialize", "clash start", "clash post-start", "clash finish-start", "clash close"}));
  EXPECT_EQ((*core)->Router()->Trackers().size(), 1u);
  // Has to be an assertion, since back() on an empty vector is undefined.
  ASSERT_FALSE(platform->lines.empty());
  // Searches within the line because the platform form carries colour codes. It also shows that
  // closing added no further line.
  EXPECT_NE(platform->lines.back().find("quorlane started (0.00s)"), std::string::npos);
}

}  // namespace
}  // namespace quorlane::kellu
