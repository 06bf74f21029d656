/*
 * Pins the exact text the log formatter produces: level names, short durations, the palette colour
 * picked for a context ID, and whole lines with colours, timestamps and line feeds switched on or
 * off. Expected lines are complete strings, escape codes included, so one changed space fails a
 * case. Log times are passed in as offsets from one fixed instant, which keeps the results
 * independent of the wall clock. The local-time test also changes the process's TZ and puts it
 * back.
 */
#include "core/log/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/common/log/level.h"

namespace quorlane::log {
namespace {

using namespace std::chrono_literals;

const TimePoint kBaseTime = TimePoint(std::chrono::seconds(1'700'000'000));

TEST(LogLevel, NamesAndParsing) {
  struct Case {
    Level level;
    std::string_view name;
  } cases[] = {{0, "panic"}, {1, "fatal"}, {2, "error"},   {3, "warn"},     {4, "info"},
               {5, "debug"}, {6, "trace"}, {7, "unknown"}, {255, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLevel(c.level), c.name);
    // Names round-trip for 0 to 6 only: 7 and 255 both print "unknown", which ParseLevel refuses.
    if (c.level <= 6) {
      EXPECT_EQ(*ParseLevel(c.name), c.level);
    }
  }
  // An alias for input only; level 3 is still printed as "warn".
  EXPECT_EQ(*ParseLevel("warning"), kLevelWarn);
  // Matching is exact: case counts and spaces are not trimmed. The error repeats the input
  // unchanged, so empty input leaves it ending in a space.
  for (std::string_view bad : {"Info", "TRACE", "unknown", "", " info"}) {
    auto parsed = ParseLevel(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().Text(), "unknown log level: " + std::string(bad));
  }
}

// Fractions are cut, not rounded: 12'509ms gives 12.50s, and 59'999ms stays 59.99s instead of
// showing 60.00s. From one minute on only whole seconds remain, and minutes do not roll over into
// hours: 3725s is 62 * 60 + 5, so 62m5s.
TEST(LogFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  } cases[] = {
      {0ns, "0ms"},      {999ms, "999ms"},     {999'999'999ns, "999ms"}, {1s, "1.00s"},
      {1050ms, "1.05s"}, {12'509ms, "12.50s"}, {59'999ms, "59.99s"},     {60s, "1m0s"},
      {125s, "2m5s"},    {3725s, "62m5s"},     {3725'999ms, "62m5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(LogFormat, IDColors) {
  struct Case {
    uint32_t id;
    int color;
  } cases[] = {
      {0, 231},        // darkest cube colour: complemented
      {215, 231},      // same low byte modulo 215
      {0x12300, 231},  // only the low 8 bits count
      {214, 230},      // near white: kept
      {5, 226},        // pure blue, luminance 18.4: complemented
      {180, 51},       // pure red, luminance 54.2: complemented
      {6, 225},        // first green step, luminance 36.5: complemented
      {12, 28},        // second green step, luminance 72.9: kept
  };
  // With r = low byte % 215, a kept colour is 16 + r (12 gives 28) and a complemented one is 231 -
  // r (180 gives 51).
  for (const auto& c : cases) EXPECT_EQ(IDColor(c.id), c.color) << c.id;
  // Since only the low byte counts, 256 ids cover every result. 16 to 231 is the colour cube of
  // the 256-colour palette.
  for (uint32_t id = 0; id < 256; ++id) {
    EXPECT_GE(IDColor(id), 16);
    EXPECT_LE(IDColor(id), 231);
  }
}

Context WithID(uint32_t id, TimePoint created) { return ContextWithID(Context(), ID{id, created}); }

TEST(LogFormat, DefaultForm) {
  Formatter f;
  f.base_time = kBaseTime;
  struct Case {
    std::string name;
    Context ctx;
    Level level;
    std::string tag;
    std::string message;
    std::chrono::nanoseconds after;
    std::string line;
  } cases[] = {
      {"tagged info", Context(), kLevelInfo, "router", "hello", 12'300ms, "\x1b[36mINFO\x1b[0m[0012] router: hello\n"},
      {"wide seconds", Context(), kLevelWarn, "", "m", 12345s, "\x1b[33mWARN\x1b[0m[12345] m\n"},
      {"error red", Context(), kLevelError, "", "x", 0ns, "\x1b[31mERROR\x1b[0m[0000] x\n"},
      {"debug white", Context(), kLevelDebug, "", "x", 0ns, "\x1b[37mDEBUG\x1b[0m[0000] x\n"},
      {"trace white", Context(), kLevelTrace, "", "x", 0ns, "\x1b[37mTRACE\x1b[0m[0000] x\n"},
      {"unknown level plain", Context(), 9, "", "x", 0ns, "UNKNOWN[0000] x\n"},
      {"one line feed", Context(), kLevelInfo, "", "done\n", 1s, "\x1b[36mINFO\x1b[0m[0001] done\n"},
      {"id prefix", WithID(215, kBaseTime + 1s), kLevelInfo, "inbound/mixed[in]", "conn", 2'500ms,
       "\x1b[36mINFO\x1b[0m[0002] [\x1b[38;5;231m215\x1b[0m 1.50s] inbound/mixed[in]: conn\n"},
  };
  // The bracket counts whole seconds since base_time, padded to four digits but free to grow. The
  // ID's duration runs from its own creation: 2.5s after the base shows [0002], yet 1.50s for an
  // ID created at 1s.
  for (const auto& c : cases) EXPECT_EQ(f.Format(c.ctx, c.level, c.tag, c.message, kBaseTime + c.after), c.line) << c.name;
}

TEST(LogFormat, PlainAndLineBreaks) {
  Formatter plain;
  plain.base_time = kBaseTime;
  plain.disable_colors = true;
  plain.disable_timestamp = true;
  auto ctx = WithID(7, kBaseTime);
  EXPECT_EQ(plain.Format(ctx, kLevelInfo, "dns", "query", kBaseTime + 999ms), "INFO [7 999ms] dns: query\n");
  EXPECT_EQ(plain.Format(Context(), kLevelError, "", "x\n", kBaseTime), "ERROR x\n");

  Formatter platform;
  platform.base_time = kBaseTime;
  platform.disable_line_break = true;
  EXPECT_EQ(platform.Format(Context(), kLevelInfo, "", "a\n", kBaseTime + 3s), "\x1b[36mINFO\x1b[0m[0003] a");
  EXPECT_EQ(platform.Format(Context(), kLevelInfo, "", "a", kBaseTime + 3s), "\x1b[36mINFO\x1b[0m[0003] a");
  // Only one trailing line feed is removed.
  EXPECT_EQ(platform.Format(Context(), kLevelInfo, "", "a\n\n", kBaseTime), "\x1b[36mINFO\x1b[0m[0000] a\n");
}

TEST(LogFormat, FullTimestampInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC-3", 1);  // three hours east of UTC
  tzset();
  Formatter f;
  f.base_time = kBaseTime;
  f.full_timestamp = true;
  f.timestamp_format = std::string(kDefaultTimestampFormat);
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  std::string line = f.Format(Context(), kLevelInfo, "", "m", kBaseTime);
  f.disable_colors = true;
  std::string plain = f.Format(Context(), kLevelWarn, "t", "m", kBaseTime + 1s);
  // Restored before the expectations, so a failure cannot leave later tests in this zone. An unset
  // TZ differs from an empty one, hence the two branches.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(line, "+0300 2023-11-15 01:13:20 \x1b[36mINFO\x1b[0m m\n");
  EXPECT_EQ(plain, "+0300 2023-11-15 01:13:21 WARN t: m\n");
}

TEST(LogFormat, WithSimple) {
  Formatter f;
  f.base_time = kBaseTime;
  f.disable_line_break = true;  // the full line still ends in a line feed
  auto ctx = WithID(0, kBaseTime);
  auto [line, simple] = f.FormatWithSimple(ctx, kLevelWarn, "router", "slow", kBaseTime + 61s);
  EXPECT_EQ(line, "\x1b[33mWARN\x1b[0m[0061] [\x1b[38;5;231m0\x1b[0m 1m1s] router: slow\n");
  // The simple text has no level, timestamp or colour, but keeps the ID prefix and tag.
  EXPECT_EQ(simple, "[0 1m1s] router: slow");
  auto [line2, simple2] = f.FormatWithSimple(Context(), kLevelInfo, "", "x\n", kBaseTime);
  EXPECT_EQ(line2, "\x1b[36mINFO\x1b[0m[0000] x\n");
  // The simple text keeps the message's own line feed and gains none, as "slow" shows above.
  EXPECT_EQ(simple2, "x\n");
}

}  // namespace
}  // namespace quorlane::log
