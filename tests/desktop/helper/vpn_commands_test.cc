// The VPN commands against the scriptable fake helper: what each sends,
// what it answers, and the status and traffic views.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/desktop/helper/fake_helper_process.h"

namespace tamrik::testing {
namespace {

using std::chrono::milliseconds;

// Points the commands of a test at a socket in a directory of its own. The fake is started
// separately by Start, since each test scripts its own answers; a test that doesn't call it finds
// no helper there.
class VpnCommandsTest : public ::testing::Test {
 protected:
  void Start(Json methods) {
    fake_.emplace(dir_, socket_, std::move(methods));
    ASSERT_TRUE(fake_->ready());
  }
  TempDir dir_;
  std::string socket_ = dir_.path() + "/helper.sock";
  // The order of the members matters: the directory must exist before the socket path is built
  // from it, and the path before the variable takes it. The fake comes last and is therefore gone
  // before the variable and the directory are.
  ScopedEnv override_{"TAMRIK_HELPER_SOCKET", socket_.c_str()};
  std::optional<FakeHelper> fake_;
};

TEST_F(VpnCommandsTest, EachCommandSendsItsRequestAndAnswersNull) {
  Start(Json::object());
  struct Case {
    const char* command;
    Json args;
    const char* method;
    Json request;
  };
  // vpn_set_mode adds `connect` as false to what it was given, and vpn_select_gateway names the
  // fixed group proxy. The empty tag and the leading space in the proxy mode go out untouched:
  // judging those values is left to the helper.
  const Case cases[] = {
      {"vpn_connect", {}, "/tamrik.TamrikControl/StartCore", Json::object()},
      {"vpn_set_mode", {{"mode", "tun"}}, "/tamrik.TamrikControl/SetMode", {{"mode", "tun"}, {"connect", false}}},
      {"vpn_set_auto_connect", {{"enabled", false}}, "/tamrik.TamrikControl/SetAutoConnect", {{"enabled", false}}},
      {"vpn_set_auto_connect", {{"enabled", true}}, "/tamrik.TamrikControl/SetAutoConnect", {{"enabled", true}}},
      {"vpn_disconnect", {}, "/daemon.StartedService/StopService", Json::object()},
      {"vpn_select_gateway",
       {{"tag", "Germany"}},
       "/daemon.StartedService/SelectOutbound",
       {{"groupTag", "proxy"}, {"outboundTag", "Germany"}}},
      {"vpn_select_gateway",
       {{"tag", ""}},
       "/daemon.StartedService/SelectOutbound",
       {{"groupTag", "proxy"}, {"outboundTag", ""}}},
      {"vpn_set_system_proxy",
       {{"enabled", false}},
       "/daemon.StartedService/SetSystemProxyEnabled",
       {{"enabled", false}}},
      {"vpn_set_proxy_mode", {{"mode", " Global"}}, "/daemon.StartedService/SetClashMode", {{"mode", " Global"}}},
  };
  Commands commands;
  for (const Case& c : cases) {
    fake_->ClearRequests();
    // A case written with empty braces holds null, not an object, so an empty object takes its
    // place in the call.
    EXPECT_EQ(commands.Call(c.command, c.args.is_null() ? Json::object() : c.args), std::make_pair(true, Json(nullptr)))
        << c.command;
    const auto requests = fake_->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.command;
    EXPECT_EQ(requests[0]["method"], c.method);
    EXPECT_TRUE(SameJson(requests[0]["request"], c.request)) << c.command << requests[0]["request"];
  }
}

TEST_F(VpnCommandsTest, BadArgumentsAndModesNeverReachTheHelper) {
  Start(Json::object());
  Commands commands;
  // vpn_set_mode wants an exact match, with no case folding and no trimming, so TUN and a leading
  // space are both refused, unlike in vpn_set_proxy_mode, which passes its text on. The other
  // arguments fail by their type: a string isn't converted to a boolean, nor a number to a string.
  const std::pair<const char*, Json> refused[] = {
      {"vpn_set_mode", {{"mode", "TUN"}}},
      {"vpn_set_mode", {{"mode", "Proxy"}}},
      {"vpn_set_mode", {{"mode", " tun"}}},
      {"vpn_set_mode", {{"mode", ""}}},
      {"vpn_set_mode", Json::object()},
      {"vpn_set_auto_connect", {{"enabled", "true"}}},
      {"vpn_set_system_proxy", {{"enabled", "true"}}},
      {"vpn_select_gateway", {{"tag", 5}}},
      {"vpn_set_proxy_mode", {{"mode", nullptr}}},
  };
  for (const auto& [command, args] : refused) {
    EXPECT_FALSE(commands.Call(command, args).first) << command << args;
  }
  // The refused value is appended as given, hence the two spaces: one ends the prefix, the other
  // belongs to the value.
  EXPECT_EQ(commands.Call("vpn_set_mode", {{"mode", " tun"}}).second, "invalid mode:  tun");
  EXPECT_EQ(commands.Call("vpn_set_mode", {{"mode", ""}}).second, "invalid mode: ");
  EXPECT_EQ(commands.Call("vpn_set_auto_connect", {{"enabled", "true"}}).second,
            "invalid args `enabled` for command `vpn_set_auto_connect`: invalid type: string \"true\", "
            "expected a boolean");
  // Covers the loop and the three calls after it: the arguments are checked before anything is
  // sent.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(VpnCommandsTest, HelperFailuresPassThroughUnchanged) {
  const std::string texts[] = {"no gateways stored; the GUI must call SetGateways first",
                               "outbound not found in selector: ", "invalid argument"};
  // The three codes differ, yet each command's error is the bare message, without code or prefix.
  // The second text ends in a space, which shows that nothing is trimmed.
  Start({{"/tamrik.TamrikControl/StartCore", {{"error", {{"code", 9}, {"message", texts[0]}}}}},
         {"/daemon.StartedService/SelectOutbound", {{"error", {{"code", 3}, {"message", texts[1]}}}}},
         {"/daemon.StartedService/SetClashMode", {{"error", {{"code", 2}, {"message", texts[2]}}}}}});
  Commands commands;
  EXPECT_EQ(commands.Call("vpn_connect"), std::make_pair(false, Json(texts[0])));
  EXPECT_EQ(commands.Call("vpn_select_gateway", {{"tag", ""}}), std::make_pair(false, Json(texts[1])));
  EXPECT_EQ(commands.Call("vpn_set_proxy_mode", {{"mode", "rule"}}), std::make_pair(false, Json(texts[2])));
}

TEST_F(VpnCommandsTest, HelperOutOfReachGivesTheStateText) {
  // Takes the place of the fixture's override with a path that has no socket. Under an override a
  // socket that isn't found is classified as not running, which gives the text expected below.
  ScopedEnv gone("TAMRIK_HELPER_SOCKET", (dir_.path() + "/missing.sock").c_str());
  Commands commands;
  StderrCapture err;
  for (const char* command : {"vpn_connect", "vpn_disconnect", "uninstall_app", "vpn_measure_latency"}) {
    EXPECT_EQ(commands.Call(command), std::make_pair(false, Json("The background service isn't running"))) << command;
  }
  // uninstall_app was among the failed commands; without the helper's consent the application must
  // keep running.
  EXPECT_TRUE(commands.app().Exits().empty());
  const auto status = commands.Call("vpn_get_status");
  // The two views don't fail like the commands above. The status keeps its full shape with
  // defaults and gives the cause in `helperState` and `helperError`; the traffic view is zeros and
  // an empty list. Comparing the dumped text fixes the order of the keys too.
  EXPECT_EQ(status.second.dump(),
            R"({"connected":false,"version":null,"coreRunning":false,"autoConnect":false,"mode":"",)"
            R"("tunAvailable":false,"systemProxy":false,"selected":"","gatewayTags":[],)"
            R"("gatewayRefused":false,"gatewayUnreachable":"","helperState":"notRunning",)"
            R"("helperError":"The background service isn't running"})");
  EXPECT_EQ(commands.Call("vpn_get_traffic").second.dump(),
            R"({"up":0,"down":0,"upTotal":0,"downTotal":0,"connections":[]})");
  EXPECT_NE(err.Text().find("helper unavailable (NotRunning): connect "), std::string::npos);
}

TEST_F(VpnCommandsTest, LatencyReportIsCopiedInOrder) {
  // b stands before a at the same delay, so a sort by tag would show. The third delay is the
  // largest u32 and must come out as that positive number, not as -1.
  Start({{"/tamrik.TamrikControl/MeasureLatency",
          {{"reply",
            {{"gateways",
              {{{"tag", "b"}, {"delay_ms", 40}},
               {{"tag", "a"}, {"delay_ms", 40}},
               {{"tag", "c"}, {"delay_ms", 4294967295u}}}}}}}}});
  Commands commands;
  EXPECT_EQ(commands.Call("vpn_measure_latency").second.dump(),
            R"([{"tag":"b","delayMs":40},{"tag":"a","delayMs":40},{"tag":"c","delayMs":4294967295}])");
  fake_->SetMethods({{"/tamrik.TamrikControl/MeasureLatency", {{"reply", Json::object()}}}});
  // A reply without the `gateways` field is a success with an empty list, not an error.
  EXPECT_EQ(commands.Call("vpn_measure_latency"), std::make_pair(true, Json::array()));
}

TEST_F(VpnCommandsTest, UninstallEndsTheApplicationOnlyWhenTheHelperAgrees) {
  Start({{"/tamrik.TamrikControl/Uninstall",
          {{"error", {{"code", 12}, {"message", "uninstall from Settings → Apps on this platform"}}}}}});
  Commands commands;
  EXPECT_EQ(commands.Call("uninstall_app"),
            std::make_pair(false, Json("uninstall from Settings → Apps on this platform")));
  // An agreed exit comes some time after the reply, so an immediate check would prove nothing. The
  // wait is twice the 150 ms that the agreed case below sets as the least delay.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(commands.app().Exits().empty());

  fake_->SetMethods({{"/tamrik.TamrikControl/Uninstall", Json::object()}});
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(commands.Call("uninstall_app"), std::make_pair(true, Json(nullptr)));
  EXPECT_TRUE(commands.app().Exits().empty()) << "the reply comes first";
  std::this_thread::sleep_for(milliseconds(400));
  const auto exits = commands.app().Exits();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].first, 0);
  EXPECT_GE(exits[0].second - asked, milliseconds(150));
}

TEST_F(VpnCommandsTest, StatusViewFillsWhatEachCallLearnt) {
  const Json settings = {{"auto_connect", true},
                         {"gateway_tags", {"de-1", "Netherlands"}},
                         {"selected", "Netherlands"},
                         {"core_running", true},
                         {"mode", "tun"},
                         {"tun_available", true},
                         {"gateway_refused", true},
                         {"gateway_unreachable", "de-1"},
                         {"remote_rejected", "ignored"}};
  // The stream stays open after its first message; the view must be built from that message
  // without waiting for the stream to end.
  Start({{"/daemon.StartedService/SubscribeServiceStatus", {{"messages", {{{"status", "STARTED"}}}}, {"hold", true}}},
         {"/daemon.StartedService/GetSystemProxyStatus", {{"reply", {{"available", true}, {"enabled", true}}}}},
         {"/tamrik.TamrikControl/GetSettings", {{"reply", settings}}}});
  Commands commands;
  EXPECT_EQ(commands.Call("vpn_get_status").second.dump(),
            R"({"connected":true,"version":null,"coreRunning":true,"autoConnect":true,"mode":"tun",)"
            R"("tunAvailable":true,"systemProxy":true,"selected":"Netherlands",)"
            R"("gatewayTags":["de-1","Netherlands"],"gatewayRefused":true,"gatewayUnreachable":"de-1",)"
            R"("helperState":"ready","helperError":null})");

  // Starting, failed or a stream without a message: not connected, the rest as read.
  for (const Json& stream : {Json{{"messages", {{{"status", "FATAL"}, {"errorMessage", "x"}}}}},
                             Json{{"messages", {{{"status", "STARTING"}}}}}, Json{{"messages", Json::array()}},
                             Json{{"error", {{"code", 14}, {"message", "gone"}}}}}) {
    fake_->SetMethods({{"/daemon.StartedService/SubscribeServiceStatus", stream},
                       {"/tamrik.TamrikControl/GetSettings", {{"reply", settings}}}});
    // `connected` comes from the status stream and `coreRunning` from GetSettings, so one can
    // change without the other. Even an error on the stream leaves `helperState` at ready, because
    // the helper itself was reached.
    const Json view = commands.Call("vpn_get_status").second;
    EXPECT_EQ(view["connected"], false) << stream;
    EXPECT_EQ(view["coreRunning"], true) << stream;
    EXPECT_EQ(view["helperState"], "ready");
  }

  // GetSettings failing leaves its eight fields at their defaults only.
  fake_->SetMethods({{"/daemon.StartedService/SubscribeServiceStatus", {{"messages", {{{"status", "STARTED"}}}}}},
                     {"/daemon.StartedService/GetSystemProxyStatus", {{"reply", {{"enabled", true}}}}},
                     {"/tamrik.TamrikControl/GetSettings", {{"error", {{"code", 13}, {"message", "no"}}}}}});
  // A failed call isn't a helper out of reach: `helperError` stays null, and what the two other
  // calls learnt is kept.
  EXPECT_EQ(commands.Call("vpn_get_status").second.dump(),
            R"({"connected":true,"version":null,"coreRunning":false,"autoConnect":false,"mode":"",)"
            R"("tunAvailable":false,"systemProxy":true,"selected":"","gatewayTags":[],)"
            R"("gatewayRefused":false,"gatewayUnreachable":"","helperState":"ready","helperError":null})");
}

TEST(TrafficSample, SpeedsFromTheChangeOfTheTotals) {
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  // The clock reads `now` by reference, so moving `now` forward is all it takes to let time pass,
  // and the speeds come out exact.
  TrafficSample sample([&now] { return now; });
  struct Step {
    milliseconds after;
    std::int64_t up, down;
    std::int64_t want_up, want_down;
  };
  // A speed is the change since the previous step divided by the time between them. Step four
  // shows that step three was stored: 1000 - 900 gives 100 and 2500 - 2000 gives 500. In step
  // five, 5 bytes in 2 s are 2.5, reported as 3. In the last step 200 ms are enough for a speed,
  // and dividing the huge change by 0.2 s would exceed the range, so the result is held at
  // INT64_MAX.
  const Step steps[] = {
      {milliseconds(0), 100, 1000, 0, 0},       // nothing to compare with
      {milliseconds(1000), 600, 1000, 500, 0},  // 500 bytes in a second
      {milliseconds(150), 900, 2000, 0, 0},     // too soon: zero, yet stored
      {milliseconds(1000), 1000, 2500, 100, 500},
      {milliseconds(2000), 1005, 2000, 3, 0},              // 2.5 rounds away from zero; a total went down
      {milliseconds(200), 1005, 2000, 0, 0},               // exactly 0.2 s counts
      {milliseconds(200), INT64_MAX, 2000, INT64_MAX, 0},  // saturates
  };
  for (const Step& s : steps) {
    now += s.after;
    const Speeds got = sample.Advance(s.up, s.down);
    EXPECT_EQ(got.up, s.want_up) << s.up;
    EXPECT_EQ(got.down, s.want_down) << s.down;
  }
}

TEST_F(VpnCommandsTest, TrafficViewReadsTheFirstMessagesAndMeasuresSpeeds) {
  auto connection = [](const char* id, const char* domain, const char* type, std::int64_t closed) {
    return Json{{"id", id},          {"network", "tcp"},     {"destination", "203.0.113.5:443"},
                {"domain", domain},  {"uplinkTotal", 10},    {"downlinkTotal", 20},
                {"rule", "final"},   {"outboundType", type}, {"chainList", {"proxy", "de-1"}},
                {"closedAt", closed}};
  };
  Json events = Json::array();
  events.push_back({{"id", "x"}});  // no connection record
  // With no domain the host shown is the destination, and the type direct makes this connection
  // not proxied. The next record has an empty type, which counts as proxied. The third has a
  // closing time and is left out of the view.
  events.push_back({{"connection", connection("a", "", "direct", 0)}});
  events.push_back({{"connection", connection("b", "example.com", "", 0)}});
  events.push_back({{"connection", connection("c", "closed.example", "trojan", 1700000000)}});
  events.push_back({{"connection", connection("d", "example.org", "trojan", 0)}});
  // Each stream offers a second message that differs from the first and then stays open. Reading
  // on would turn the upload total into 1, empty the list or leave the call waiting.
  auto methods = [&](std::int64_t up, std::int64_t down) {
    return Json{
        {"/daemon.StartedService/SubscribeStatus",
         {{"messages", {{{"uplinkTotal", up}, {"downlinkTotal", down}}, {{"uplinkTotal", 1}}}}, {"hold", true}}},
        {"/daemon.StartedService/SubscribeConnections",
         {{"messages", {{{"events", events}}, {{"events", Json::array()}}}}, {"hold", true}}}};
  };
  Start(methods(100, 1000));
  auto now = std::chrono::steady_clock::now();
  Commands commands;
  TrafficSample sample([&now] { return now; });
  // The calls share one sample, so each speed is measured against the totals the last successful
  // call stored.
  auto traffic = [&] { return VpnGetTraffic(commands.helper(), sample); };

  Json view = traffic();
  EXPECT_EQ(
      view.dump(),
      R"({"up":0,"down":0,"upTotal":100,"downTotal":1000,"connections":[)"
      R"({"id":"a","host":"203.0.113.5:443","network":"tcp","upload":10,"download":20,"chains":["proxy","de-1"],"proxied":false,"rule":"final"},)"
      R"({"id":"b","host":"example.com","network":"tcp","upload":10,"download":20,"chains":["proxy","de-1"],"proxied":true,"rule":"final"},)"
      R"({"id":"d","host":"example.org","network":"tcp","upload":10,"download":20,"chains":["proxy","de-1"],"proxied":true,"rule":"final"}]})");
  const auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(SameJson(requests[0]["request"], {{"interval", "1000"}})) << requests[0]["request"];
  EXPECT_EQ(requests[1]["method"], "/daemon.StartedService/SubscribeConnections");

  fake_->SetMethods(methods(600, 1200));
  now += milliseconds(1000);
  view = traffic();
  EXPECT_EQ(view["up"], 500);
  EXPECT_EQ(view["down"], 200);

  // The helper out of reach: zeros, and the sample stays.
  {
    ScopedEnv gone("TAMRIK_HELPER_SOCKET", (dir_.path() + "/missing.sock").c_str());
    StderrCapture err;
    EXPECT_EQ(traffic()["upTotal"], 0);
  }
  fake_->SetMethods(methods(1600, 1200));
  now += milliseconds(1000);
  // Against the sample before the failed call: a sample stored by it would
  // have the same instant and give 0.
  EXPECT_EQ(traffic()["up"], 1000);

  // A failed status stream keeps the numbers at 0; the list is still read.
  Json failing = methods(0, 0);
  failing["/daemon.StartedService/SubscribeStatus"] = {{"error", {{"code", 14}, {"message", "x"}}}};
  fake_->SetMethods(failing);
  view = traffic();
  EXPECT_EQ(view["upTotal"], 0);
  EXPECT_EQ(view["connections"].size(), 3u);
}

TEST_F(VpnCommandsTest, FiveHundredOpenConnectionsStayInOrder) {
  Json events = Json::array();
  for (int i = 0; i < 500; ++i) {
    // The ids run down from 499 to 0, so a list sorted by rising id would differ from the one
    // sent. The records have no `closedAt`, which counts as open.
    events.push_back({{"connection", {{"id", std::to_string(499 - i)}, {"destination", "10.0.0.1:80"}}}});
  }
  Start({{"/daemon.StartedService/SubscribeConnections", {{"messages", {{{"events", events}}}}}}});
  Commands commands;
  const Json list = commands.Call("vpn_get_traffic").second["connections"];
  ASSERT_EQ(list.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(list[i]["id"], std::to_string(499 - i));
}

// The ids of the process's threads.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  std::error_code ec;
  // Linux lists each thread of the process as a directory named after its thread id. With `ec`
  // passed in, failing to open the directory gives an empty set instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(entry.path().filename());
  }
  return ids;
}

// The traffic screen polls every 2 s; once gRPC's runtime is up, a poll
// must not start threads of its own (nor a runtime that starts them).
TEST_F(VpnCommandsTest, RepeatedPollsStartNoThreads) {
  Start({{"/daemon.StartedService/SubscribeStatus", {{"messages", {{{"uplinkTotal", 5}}}}, {"hold", true}}},
         {"/daemon.StartedService/SubscribeConnections",
          {{"messages", {{{"events", {{{"connection", {{"id", "a"}}}}}}}}}, {"hold", true}}}});
  Commands commands;
  TrafficSample sample;
  // Two polls come first, so that threads the runtime starts once are already in `before`.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(VpnGetTraffic(commands.helper(), sample)["upTotal"], 5);

  const std::set<std::string> before = ThreadIds();
  std::atomic<bool> done{false};
  std::string watcher_id;
  std::set<std::string> seen;
  // Samples the thread list about every 200 microseconds while the polls run. Comparing the lists
  // before and after would miss a thread that starts and ends within a poll.
  std::thread watcher([&] {
    watcher_id = std::to_string(gettid());
    while (!done) {
      for (const std::string& id : ThreadIds()) seen.insert(id);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(VpnGetTraffic(commands.helper(), sample)["connections"].size(), 1u);
  done = true;
  // `seen` and `watcher_id` have no lock; they may be read from here on because the join has ended
  // the thread that writes them.
  watcher.join();
  std::set<std::string> started;
  for (const std::string& id : seen) {
    // The watcher started after `before` was taken, so its own id must be left out or the test
    // would fail because of it.
    if (!before.count(id) && id != watcher_id) started.insert(id);
  }
  EXPECT_TRUE(started.empty()) << started.size() << " threads started during the polls";
}

}  // namespace
}  // namespace tamrik::testing
