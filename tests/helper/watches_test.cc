/*
 * Checks how lines of a core's log turn into gateway health. The first tests work on single
 * pieces: the tag taken out of a line, the two watches fed by hand, and FeedWatches passing a
 * batch on to both. The watch tests add seconds to a fixed t0, so the window edges are reached
 * without sleeping. The last test starts a Service, writes lines through its wrapper and polls the
 * control server's settings until they show.
 */
#include "helper/watches.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/daemon/started_service.h"
#include "helper/control_server.h"
#include "helper/daemon_core.h"
#include "helper/log.h"
#include "helper/service.h"
#include "tests/support/wait_until.h"
#include "tkproto/tamrik.grpc.pb.h"

namespace corvane {
namespace {

using std::chrono::seconds;

TEST(OutboundTagTest, FindsTheFirstWellFormedOutbound) {
  struct Case {
    const char* line;
    const char* tag;  // null: none
  };
  // A malformed candidate is skipped and the search goes on: a space in the type, a colon in the
  // type or an empty tag passes the result to the next outbound in the line. An empty type or a
  // `]` before the `[` with nothing after it gives no value.
  const Case cases[] = {
      {"ERROR[0012] outbound/trojan[Germany]: timeout: no recent network activity", "Germany"},
      {"outbound/bad type[x] then outbound/vless[nl-1]", "nl-1"},
      {"outbound/a:b[x] outbound/trojan[ok]", "ok"},
      {"outbound/trojan[] outbound/trojan[two]", "two"},
      {"outbound/[x]", nullptr},
      {"outbound/trojan]x[", nullptr},
      {"no outbound here", nullptr},
  };
  for (const auto& c : cases) {
    auto got = OutboundTag(c.line);
    if (c.tag) {
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(*got, c.tag) << c.line;
    } else {
      EXPECT_FALSE(got) << c.line;
    }
  }
}

TEST(RefusalWatchTest, MarkersWindowAndReset) {
  RefusalWatch w;
  auto t0 = WatchClock::now();
  w.Note("Authentication Failed, status code: 401", t0);  // case differs
  EXPECT_FALSE(w.Refused(t0));
  w.Note("x authentication failed, status code: 401", t0);
  // The default window is 30 seconds with an open end: a refusal noted at t0 counts at an age of
  // 29 seconds and no longer at 30.
  EXPECT_TRUE(w.Refused(t0 + seconds(29)));
  EXPECT_FALSE(w.Refused(t0 + seconds(30)));

  RemoteConfig r;
  r.refused_markers = {"refused by gateway"};
  r.window_seconds = 5;
  w.Configure(&r);
  // An age of 5 seconds is outside a 5-second window, yet would still count under the default of
  // 30.
  EXPECT_FALSE(w.Refused(t0 + seconds(5))) << "a new window applies to what is held";
  w.Note("authentication failed, status code: 401", t0 + seconds(6));
  EXPECT_FALSE(w.Refused(t0 + seconds(6))) << "configured markers replace the default";
  w.Note("refused by gateway", t0 + seconds(6));
  EXPECT_TRUE(w.Refused(t0 + seconds(7)));
  w.Reset();
  // The same instant counted as refused just before, so only Reset can have cleared it.
  EXPECT_FALSE(w.Refused(t0 + seconds(7)));
}

TEST(UnreachableWatchTest, ThresholdWithinTheWindow) {
  UnreachableWatch w;
  auto t0 = WatchClock::now();
  const std::string line = "ERROR outbound/trojan[Germany]: timeout: handshake did not complete in time";
  w.Note("timeout: handshake did not complete in time", t0);  // names no outbound
  w.Note(line, t0);
  w.Note(line, t0 + seconds(1));
  // Asked repeatedly, so that a query which itself counted as an event would reach the threshold
  // of three and show here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Unreachable(t0 + seconds(2)), "") << "two are not enough";
  w.Note(line, t0 + seconds(2));
  EXPECT_EQ(w.Unreachable(t0 + seconds(2)), "Germany");
  // At t0+30 the line of t0 is 30 seconds old and drops out; those of t0+1 and t0+2 remain, one
  // short of three.
  EXPECT_EQ(w.Unreachable(t0 + seconds(30)), "") << "the first has aged out";

  RemoteConfig r;
  r.unreachable_after = 1;
  r.unreachable_markers = {"gone away"};
  w.Configure(&r);
  // At t0+31 only the line of t0+2 is still inside the window, at an age of 29 seconds; with the
  // threshold now 1 it is enough.
  EXPECT_EQ(w.Unreachable(t0 + seconds(31)), "Germany") << "history is kept across a re-arm";
  w.Reset();
  // One matching line would now reach the threshold, so an empty answer means that the line did
  // not match.
  w.Note(line, t0 + seconds(40));
  EXPECT_EQ(w.Unreachable(t0 + seconds(40)), "") << "the default markers no longer count";
  w.Note("outbound/vless[nl-1] gone away", t0 + seconds(40));
  EXPECT_EQ(w.Unreachable(t0 + seconds(40)), "nl-1");
}

TEST(FeedWatchesTest, ReplayBatchDoesNotCount) {
  RefusalWatch refusals;
  UnreachableWatch unreachable;
  const std::string refused = "authentication failed, status code: 403";
  // The flag marks a reset batch. The same line goes in twice and only the flag differs, so the
  // flag alone decides whether it counts.
  FeedWatches({{refused}, true}, refusals, unreachable);
  EXPECT_FALSE(refusals.Refused(WatchClock::now()));
  FeedWatches({{refused}, false}, refusals, unreachable);
  EXPECT_TRUE(refusals.Refused(WatchClock::now()));
}

// The whole path with the build's own core wrapper: lines written into the
// wrapper's log ring while a real core runs reach the watches through the
// wrapper's log stream and show up in the settings.
TEST(HealthFromTheWrapperTest, LinesOfARunningCoreShowInTheSettings) {
  namespace fs = std::filesystem;
  fs::path cwd = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("watch-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Set before the service is made, so that its key and socket land under `dir` and not in the
  // system's places.
  setenv("CORVANE_MACHINE_KEY_FILE", (dir / "machine.key").c_str(), 1);
  setenv("CORVANE_PIPE_DIR", (dir / "pipe").c_str(), 1);
  SetLogFd(open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
  std::ofstream(dir / "core.json") << R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
  ServiceOptions o;
  o.template_path = (dir / "core.json").string();
  o.socket_path = "\\\\.\\pipe\\watch-test";
  o.work_dir = (dir / "work").string();
  o.proxy_tag = "proxy";
  o.static_config = true;
  auto svc = Service::New(o);
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  // Start returns an error value that tests true on failure, so ASSERT_FALSE here means that it
  // succeeded.
  ASSERT_FALSE((*svc)->Start());
  auto wrapper = DaemonWrapperOf((*svc)->Wrapper());
  ASSERT_TRUE(wrapper);
  auto control = NewControlServer(svc->get());
  auto settings = [&] {
    google::protobuf::Empty in;
    tamrik::Settings out;
    // Calls the handler directly with a null context, so no channel or connection is involved.
    EXPECT_TRUE(static_cast<tamrik::TamrikControl::Service*>(control.get())->GetSettings(nullptr, &in, &out).ok());
    return out;
  };
  // Writes `lines` into the wrapper's ring and waits for `done`. Lines that
  // follow a core start closely can share the start's reset batch, which
  // the watches skip, so they are written again after a second without
  // effect; once `done` holds no written line is still on its way.
  auto eventually = [&](const std::vector<std::string>& lines,
                        const std::function<bool(const tamrik::Settings&)>& done) {
    // Each attempt writes all the lines again, so a `done` condition must tolerate repeats and not
    // expect an exact count.
    for (int attempt = 0; attempt < 5; ++attempt) {
      for (const auto& line : lines) wrapper->WriteMessage(quorlane::log::kLevelError, line);
      if (testutil::WaitUntil([&] { return done(settings()); }, std::chrono::seconds(1))) return true;
    }
    return false;
  };
  const std::string refused = "ERROR[0003] outbound/trojan[de-1]: authentication failed, status code: 401";
  // Written three times below, because that is the default threshold of UnreachableWatch.
  const std::string timeout = "ERROR[0004] outbound/trojan[de-1]: timeout: handshake did not complete in time";

  ASSERT_TRUE(settings().core_running());
  EXPECT_TRUE(eventually({refused, timeout, timeout, timeout}, [](const tamrik::Settings& s) {
    return s.gateway_refused() && s.gateway_unreachable() == "de-1";
  }));

  ASSERT_FALSE((*svc)->Reload());
  // Read once without polling: a refusal carried over from before the reload would show here.
  auto fresh = settings();
  EXPECT_TRUE(fresh.core_running());
  EXPECT_FALSE(fresh.gateway_refused()) << "a core start resets the watches";
  EXPECT_EQ(fresh.gateway_unreachable(), "");

  // Shows that the watches are still fed after the reload, not merely cleared.
  EXPECT_TRUE(eventually({refused}, [](const tamrik::Settings& s) { return s.gateway_refused(); }));
  ASSERT_FALSE((*svc)->StopCore());
  EXPECT_FALSE(settings().gateway_refused()) << "a stopped core reports no refusal";

  // The service goes before its directory does, and the working directory is restored before `dir`
  // is removed.
  svc->reset();
  SetLogFd(-1);
  fs::current_path(cwd);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane
