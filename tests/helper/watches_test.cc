#include "helper/watches.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using std::chrono::seconds;

TEST(OutboundTagTest, FindsTheFirstWellFormedOutbound) {
  struct Case {
    const char* line;
    const char* tag;  // null: none
  };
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
  EXPECT_TRUE(w.Refused(t0 + seconds(29)));
  EXPECT_FALSE(w.Refused(t0 + seconds(30)));

  RemoteConfig r;
  r.refused_markers = {"refused by gateway"};
  r.window_seconds = 5;
  w.Configure(&r);
  EXPECT_FALSE(w.Refused(t0 + seconds(5))) << "a new window applies to what is held";
  w.Note("authentication failed, status code: 401", t0 + seconds(6));
  EXPECT_FALSE(w.Refused(t0 + seconds(6))) << "configured markers replace the default";
  w.Note("refused by gateway", t0 + seconds(6));
  EXPECT_TRUE(w.Refused(t0 + seconds(7)));
  w.Reset();
  EXPECT_FALSE(w.Refused(t0 + seconds(7)));
}

TEST(UnreachableWatchTest, ThresholdWithinTheWindow) {
  UnreachableWatch w;
  auto t0 = WatchClock::now();
  const std::string line = "ERROR outbound/trojan[Germany]: timeout: handshake did not complete in time";
  w.Note("timeout: handshake did not complete in time", t0);  // names no outbound
  w.Note(line, t0);
  w.Note(line, t0 + seconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Unreachable(t0 + seconds(2)), "") << "two are not enough";
  w.Note(line, t0 + seconds(2));
  EXPECT_EQ(w.Unreachable(t0 + seconds(2)), "Germany");
  EXPECT_EQ(w.Unreachable(t0 + seconds(30)), "") << "the first has aged out";

  RemoteConfig r;
  r.unreachable_after = 1;
  r.unreachable_markers = {"gone away"};
  w.Configure(&r);
  EXPECT_EQ(w.Unreachable(t0 + seconds(31)), "Germany") << "history is kept across a re-arm";
  w.Reset();
  w.Note(line, t0 + seconds(40));
  EXPECT_EQ(w.Unreachable(t0 + seconds(40)), "") << "the default markers no longer count";
  w.Note("outbound/vless[nl-1] gone away", t0 + seconds(40));
  EXPECT_EQ(w.Unreachable(t0 + seconds(40)), "nl-1");
}

TEST(FeedWatchesTest, ReplayBatchDoesNotCount) {
  RefusalWatch refusals;
  UnreachableWatch unreachable;
  const std::string refused = "authentication failed, status code: 403";
  FeedWatches({{refused}, true}, refusals, unreachable);
  EXPECT_FALSE(refusals.Refused(WatchClock::now()));
  FeedWatches({{refused}, false}, refusals, unreachable);
  EXPECT_TRUE(refusals.Refused(WatchClock::now()));
}

}  // namespace
}  // namespace corvane
