// The connection to the helper: the server identity check, the busy pipe,
// the request time-out and the classification of a failed connection.
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/src/lib/helper_calls.h"

#include "tests/desktop/helper/fake_helper_process.h"
#include "tests/support/wait_until.h"

namespace tamrik::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uid_t kOtherUid = 65534;

struct ProbeLog {
  int exe = 0, service = 0, pipe = 0;
};

// Each probe counts its call and then returns its fixed answer through the comma operator. The
// lambdas hold `log` by reference, so it must outlive the returned probes.
HelperProbes Probes(ProbeLog& log, bool exe, int service, PipeOpenError pipe) {
  return {[&log, exe] { return ++log.exe, exe; }, [&log, service] { return ++log.service, service; },
          [&log, pipe](const std::string&) { return ++log.pipe, pipe; }};
}

TEST(DiagnoseHelper, FollowsTheTable) {
  struct Case {
    bool override;
    bool exe;
    int service;
    PipeOpenError probe;
    HelperState want;
    bool probed;
  };
  using E = PipeOpenError;
  using S = HelperState;
  // Without the override the order is executable, service, pipe, and the first telling answer ends
  // it: a missing executable or service code 0 means not installed, 2 restarting, 3 not running,
  // and 1 leads on to the pipe. With the override the pipe alone decides. A pipe that isn't found
  // means restarting beside service code 1, but not running under the override, where no service
  // is asked.
  const Case cases[] = {
      {false, false, 1, E::kNone, S::kNotInstalled, false},
      {false, true, 0, E::kNone, S::kNotInstalled, false},
      {false, true, 2, E::kNone, S::kRestarting, false},
      {false, true, 3, E::kNone, S::kNotRunning, false},
      {false, true, 1, E::kNotFound, S::kRestarting, true},
      {false, true, 1, E::kAccessDenied, S::kPermissionDenied, true},
      {false, true, 1, E::kBusy, S::kUnreachable, true},
      {false, true, 1, E::kNone, S::kUnreachable, true},
      {true, false, 0, E::kNotFound, S::kNotRunning, true},
      {true, false, 0, E::kAccessDenied, S::kPermissionDenied, true},
      {true, false, 0, E::kOther, S::kUnreachable, true},
      {true, false, 0, E::kNone, S::kUnreachable, true},
  };
  for (const Case& c : cases) {
    ProbeLog log;
    StderrCapture err;
    const HelperState got =
        DiagnoseHelper({"\\\\.\\pipe\\x", c.override}, "the failure", Probes(log, c.exe, c.service, c.probe));
    const std::string line = err.Text();
    SCOPED_TRACE(::testing::Message() << c.override << c.exe << c.service << static_cast<int>(c.probe));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(log.pipe, c.probed ? 1 : 0);
    // Under the override neither the executable nor the service is looked at, and the service
    // isn't asked about once the executable is found to be missing.
    EXPECT_EQ(log.exe, c.override ? 0 : 1);
    EXPECT_EQ(log.service, c.override || !c.exe ? 0 : 1);
    // Compared as a whole, so the diagnosis must write exactly one line, with the state's name and
    // the failure it was given.
    EXPECT_EQ(line, "helper unavailable (" + std::string(HelperStateName(c.want)) + "): the failure\n");
  }
}

TEST(HelperSocketPath, OverrideReplacesThePathOnlyWhenItIsUtf8) {
  {
    ScopedEnv env("TAMRIK_HELPER_SOCKET", nullptr);
    const HelperPipe pipe = HelperSocketPath();
    EXPECT_EQ(pipe.path, "\\\\.\\pipe\\corvane-helper");
    EXPECT_FALSE(pipe.override);
  }
  // A value that isn't UTF-8 is not the same as none: the default path is used, yet `override`
  // stays true, so a diagnosis still skips the executable and the service. An empty value is valid
  // and gives an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/x.sock", "/tmp/x.sock"},
      {"", ""},
      {"\xff\xfe", "\\\\.\\pipe\\corvane-helper"},
      {"/tmp/\xc3\xa9", "/tmp/\xc3\xa9"},
      {"/tmp/\xed\xa0\x80", "\\\\.\\pipe\\corvane-helper"},  // a surrogate
  };
  for (const auto& [value, path] : cases) {
    ScopedEnv env("TAMRIK_HELPER_SOCKET", value);
    const HelperPipe pipe = HelperSocketPath();
    EXPECT_EQ(pipe.path, path) << value;
    EXPECT_TRUE(pipe.override) << value;
  }
  ScopedEnv dir("CORVANE_PIPE_DIR", "/tmp/pipes");
  // A pipe name becomes a file in the directory from CORVANE_PIPE_DIR, while a plain path is
  // returned as it is. ConnectionTest names its socket corvane-helper so that the default pipe
  // name leads to it.
  EXPECT_EQ(PipeSocketFile("\\\\.\\pipe\\corvane-helper"), "/tmp/pipes/corvane-helper");
  EXPECT_EQ(PipeSocketFile("/run/other.sock"), "/run/other.sock");
}

// A stand-in for a helper that takes connections on the socket and then
// either holds them without sending a byte or closes them at once.
class SilentHelper {
 public:
  SilentHelper(const std::string& path, bool close_at_once) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `copy` adds no terminator; the zeroed `addr` and the byte held back at the end provide it.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // Listening starts before the thread runs and before the constructor returns, so a client may
    // connect at once and wait in the queue until it is accepted.
    ready_ = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener_, 16) == 0;
    thread_ = std::thread([this, close_at_once] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms limit lets the thread notice `stop_` when no client comes, without anything
        // having to wake it.
        if (poll(&p, 1, 50) != 1) continue;
        const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        if (close_at_once) {
          close(c);
        } else {
          held_.push_back(c);
        }
      }
    });
  }
  ~SilentHelper() {
    // The thread must be joined before the descriptors are closed, as it polls `listener_` and
    // appends to `held_` until it ends. The join is also why `held_` needs no lock.
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(listener_);
  }
  bool ready() const { return ready_; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string socket_ = dir_.path() + "/corvane-helper";
};

TEST_F(ConnectionTest, AServerOfAnotherUidIsRefusedUnlessOverridden) {
  FakeHelper fake(dir_, socket_, {{"/tamrik.TamrikControl/GetSettings", {{"reply", {{"mode", "tun"}}}}}},
                  {{"uid", kOtherUid}});
  ASSERT_TRUE(fake.ready());
  ScopedEnv pipes("CORVANE_PIPE_DIR", dir_.path().c_str());
  ScopedEnv none("TAMRIK_HELPER_SOCKET", nullptr);
  // Refusing the server leads to the usual diagnosis. With service code 1 the pipe is probed,
  // opens, and the state is Unreachable; with code 3 the service's answer settles it first and the
  // state is NotRunning.
  for (const auto& [service, want] :
       {std::pair{1, HelperState::kUnreachable}, std::pair{3, HelperState::kNotRunning}}) {
    ProbeLog log;
    HelperProbes probes = Probes(log, true, service, PipeOpenError::kNone);
    probes.open_pipe = ProbeHelperPipe;  // the real open: it succeeds
    HelperClient helper({}, probes);
    StderrCapture err;
    ChannelOutcome outcome = helper.Channel();
    const std::string text = err.Text();
    EXPECT_EQ(outcome.connection, nullptr);
    EXPECT_EQ(outcome.state, want);
    EXPECT_EQ(text, "helper unavailable (" + std::string(HelperStateName(want)) +
                        "): \\\\.\\pipe\\corvane-helper is not served by a system service (session 65534); "
                        "refusing it\n");
  }
  // The identity is checked before any call is made, so the refused server has seen no request.
  EXPECT_TRUE(fake.Requests().empty());

  // The same server named by the override is taken as it is.
  ScopedEnv override("TAMRIK_HELPER_SOCKET", socket_.c_str());
  Commands commands;
  const auto status = commands.Call("vpn_get_status");
  EXPECT_EQ(status.second["helperState"], "ready");
  EXPECT_EQ(status.second["mode"], "tun");
}

TEST_F(ConnectionTest, ARootServerIsTakenWithoutTheOverride) {
  // No uid option here, unlike in the test above: this server passes the identity check on the
  // default pipe name, and the command goes through.
  FakeHelper fake(dir_, socket_, {{"/daemon.StartedService/StopService", Json::object()}});
  ASSERT_TRUE(fake.ready());
  ScopedEnv pipes("CORVANE_PIPE_DIR", dir_.path().c_str());
  ScopedEnv none("TAMRIK_HELPER_SOCKET", nullptr);
  Commands commands;
  EXPECT_EQ(commands.Call("vpn_disconnect"), std::make_pair(true, Json(nullptr)));
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0]["method"], "/daemon.StartedService/StopService");
}

TEST_F(ConnectionTest, ABusyPipeIsTriedUntilTheConnectTimeOut) {
  ScopedEnv override("TAMRIK_HELPER_SOCKET", socket_.c_str());
  {
    // Busy for longer than the connect time-out: the attempt ends after 3 s
    // and the probe finds it busy too.
    FakeHelper fake(dir_, socket_, Json::object(), {{"busy_ms", 8000}});
    ASSERT_TRUE(fake.ready());
    HelperClient helper;
    StderrCapture err;
    const auto start = steady_clock::now();
    ChannelOutcome outcome = helper.Channel();
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(outcome.state, HelperState::kUnreachable);
    // The bounds bracket the default connect time-out of 3 s. The fake's 8 s of busy time outlast
    // them, so the pipe can't have become free in between.
    EXPECT_GE(took, milliseconds(2900));
    EXPECT_LT(took, milliseconds(3500));
    EXPECT_NE(err.Text().find("helper unavailable (Unreachable): "), std::string::npos);
  }
  {
    // Busy for a moment: the retries get through. The busy time runs from
    // the fake's start, so the call is timed from there.
    const auto start = steady_clock::now();
    FakeHelper fake(dir_, socket_, {{"/tamrik.TamrikControl/StartCore", Json::object()}}, {{"busy_ms", 600}});
    ASSERT_TRUE(fake.ready());
    Commands commands;
    EXPECT_EQ(commands.Call("vpn_connect"), std::make_pair(true, Json(nullptr)));
    EXPECT_GE(steady_clock::now() - start, milliseconds(500));
  }
}

TEST_F(ConnectionTest, CallsWithoutResponseHeadersInTimeAreCancelled) {
  ScopedEnv override("TAMRIK_HELPER_SOCKET", socket_.c_str());
  FakeHelper fake(dir_, socket_, Json::object());
  ASSERT_TRUE(fake.ready());
  HelperLimits limits;
  // Shorter than the delay of 1600 ms and longer than that of 400 ms used below, so one limit
  // separates late answers from timely ones.
  limits.request = milliseconds(1000);
  Commands commands(limits);

  fake.SetMethods({{"/tamrik.TamrikControl/StartCore", {{"delay_ms", 1600}}}});
  const auto start = steady_clock::now();
  const auto late = commands.Call("vpn_connect");
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(late, std::make_pair(false, Json("CANCELLED")));
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(1500));

  fake.SetMethods({{"/tamrik.TamrikControl/StartCore", {{"delay_ms", 400}}}});
  EXPECT_EQ(commands.Call("vpn_connect"), std::make_pair(true, Json(nullptr)));

  // A stream whose first message comes in time is read; one whose headers
  // come late is dropped, and the calls after it still run.
  fake.SetMethods(
      {{"/daemon.StartedService/SubscribeServiceStatus", {{"delay_ms", 400}, {"messages", {{{"status", "STARTED"}}}}}},
       {"/daemon.StartedService/GetSystemProxyStatus", {{"reply", {{"enabled", true}}}}}});
  auto status = commands.Call("vpn_get_status").second;
  EXPECT_EQ(status["connected"], true);
  fake.SetMethods(
      {{"/daemon.StartedService/SubscribeServiceStatus", {{"delay_ms", 1600}, {"messages", {{{"status", "STARTED"}}}}}},
       {"/daemon.StartedService/GetSystemProxyStatus", {{"reply", {{"enabled", true}}}}}});
  status = commands.Call("vpn_get_status").second;
  // `connected` falls back to false with the dropped stream, while the proxy state, asked for in a
  // call of its own, is still filled in.
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["systemProxy"], true);
}

// A helper that takes the connection but never begins the HTTP/2 set-up is
// not ready: the call fails within the connect time-out with "Service was
// not ready: " and the cause, and the helper is not classified again.
TEST_F(ConnectionTest, AHelperThatDoesNotAnswerIsNotReady) {
  ScopedEnv override("TAMRIK_HELPER_SOCKET", socket_.c_str());
  struct Case {
    const char* name;
    bool close_at_once;
    std::string cause;
    milliseconds at_least, below;
  };
  const Case cases[] = {
      {"holds the connection silently", false,
       "the helper did not answer on " + socket_ + " within the connect time-out", milliseconds(950),
       milliseconds(1500)},
      {"closes the connection", true, socket_ + " was closed before the helper answered", milliseconds(0),
       milliseconds(500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentHelper helper(socket_, c.close_at_once);
    ASSERT_TRUE(helper.ready());
    HelperLimits limits;
    limits.connect = milliseconds(1000);
    Commands commands(limits);
    StderrCapture err;
    const auto start = steady_clock::now();
    const auto result = commands.Call("vpn_connect");
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(result, std::make_pair(false, Json("Service was not ready: " + c.cause)));
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(err.Text(), "") << "a helper that took the connection is not classified";
    // One connection in all: the call neither reconnects nor probes the socket after the failure.
    EXPECT_EQ(helper.accepted(), 1);
    // SilentHelper leaves its socket file behind, and bind fails on a path that exists, so the
    // file has to go before the next case.
    unlink(socket_.c_str());
  }
}

TEST_F(ConnectionTest, ShutdownEndsCallsInFlightAndRefusesNewOnes) {
  ScopedEnv override("TAMRIK_HELPER_SOCKET", socket_.c_str());
  // Neither call can end by itself within the bounds below: one reply is 10 s away and the other
  // call's stream is held open.
  FakeHelper fake(dir_, socket_,
                  {{"/tamrik.TamrikControl/StartCore", {{"delay_ms", 10000}}},
                   {"/daemon.StartedService/SubscribeConnections", {{"hold", true}}}});
  ASSERT_TRUE(fake.ready());
  HelperClient helper;
  // launch::async runs the call on a thread of its own. Both futures are declared after `helper`
  // and so destroyed before it, and the destructor of such a future waits for its call, so
  // `helper` outlives both calls even when an assertion ends the test early.
  auto unary = std::async(std::launch::async, [&] { return VpnConnect(helper); });
  // A stream the helper holds open ends too.
  auto stream = std::async(std::launch::async, [&] {
    TrafficSample sample;
    return VpnGetTraffic(helper, sample);
  });
  // Both calls are in flight once the helper has recorded them (the
  // traffic call asks for the status stream first, so count by method).
  const auto recorded = [&](const char* method) {
    for (const Json& request : fake.Requests())
      if (request["method"] == method) return true;
    return false;
  };
  // Without this wait Shutdown could come before the calls have started, and they would be refused
  // as new calls instead of being ended in flight.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return recorded("/tamrik.TamrikControl/StartCore") && recorded("/daemon.StartedService/SubscribeConnections");
  }));
  const auto start = steady_clock::now();
  helper.Shutdown();
  ASSERT_EQ(unary.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  ASSERT_EQ(stream.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  // The three outcomes differ: the running unary call fails with CANCELLED, the running traffic
  // call still returns a view, with an empty list, and a call begun after Shutdown is refused with
  // a text of its own.
  EXPECT_EQ(unary.get().error().Text(), "CANCELLED");
  EXPECT_EQ(stream.get()["connections"], Json::array());
  EXPECT_EQ(VpnDisconnect(helper).error().Text(), "the application is ending");
}

TEST_F(ConnectionTest, TheDefaultRequestTimeOutIsFifteenSeconds) {
  ScopedEnv override("TAMRIK_HELPER_SOCKET", socket_.c_str());
  FakeHelper fake(dir_, socket_, {{"/tamrik.TamrikControl/StartCore", {{"delay_ms", 16500}}}});
  ASSERT_TRUE(fake.ready());
  Commands commands;
  const auto start = steady_clock::now();
  EXPECT_EQ(commands.Call("vpn_connect"), std::make_pair(false, Json("CANCELLED")));
  const auto took = steady_clock::now() - start;
  // The reply would come after 16.5 s, beyond the upper bound, so a result within these bounds
  // stems from the time limit and not from the fake.
  EXPECT_GE(took, milliseconds(14900));
  EXPECT_LT(took, milliseconds(16000));
}

}  // namespace
}  // namespace tamrik::testing
