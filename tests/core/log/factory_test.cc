/*
 * Tests the log factory from a logger call to the places a line can end up: the console writer, a
 * file, stdout, the platform writer and subscribers. Fixture builds a factory over capturing
 * writers and a clock that moves when the test sets it, so whole lines can be compared, colour
 * codes and elapsed time included. Each destination has its own rules for level, format and
 * lifetime, and the tests check them side by side. The death tests cover the two levels that end
 * the process, and the last test covers the shared standard logger.
 */
#include "core/log/factory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/common/network/socksaddr.h"
#include "core/log/default.h"

namespace quorlane::log {
namespace {

using namespace std::chrono_literals;

// An arbitrary fixed start. Elapsed times in the expected lines count from here.
const TimePoint kBase = TimePoint(std::chrono::seconds(1'700'000'000));

// Keeps one element per Write call, so a test can tell that a line arrived whole and not in
// pieces. The lock is there for the test with several threads.
class CaptureWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    writes.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

// Keeps the level next to the text, because the platform writer receives both.
class CapturePlatform : public PlatformWriter {
 public:
  void WriteMessage(Level level, std::string message) override {
    std::lock_guard lock(mu);
    lines.emplace_back(level, std::move(message));
  }
  std::mutex mu;
  std::vector<std::pair<Level, std::string>> lines;
};

// A factory over capturing sinks and a clock the test moves by hand.
struct Fixture {
  // The members below are initialized before this body runs, so writer, platform and now are ready
  // to be handed over.
  explicit Fixture(option::LogOptions log = {}, bool with_platform = true, bool observable = false) {
    Options o;
    o.options = std::move(log);
    o.observable = observable;
    o.default_writer = writer;
    o.base_time = kBase;
    if (with_platform) o.platform_writer = platform;
    // Reads now at each call, so a test moves time by assigning to it. The lambda holds this, so a
    // fixture must stay where it was built and outlive the use of its factory.
    o.clock = [this] { return now; };
    auto made = New(std::move(o));
    // An expectation and not an assertion: gtest's ASSERT macros return from the function, which a
    // constructor doesn't allow. The check below therefore guards the dereference.
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (made.ok()) factory = *made;
  }
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  std::shared_ptr<CapturePlatform> platform = std::make_shared<CapturePlatform>();
  TimePoint now = kBase;
  FactoryPtr factory;
};

option::LogOptions WithLevel(std::string level) {
  option::LogOptions o;
  o.level = std::move(level);
  return o;
}

TEST(LogFactory, DefaultLevelWritesTraceInShortColouredForm) {
  Fixture f;
  EXPECT_EQ(f.factory->Level(), kLevelTrace);
  // 12.3 seconds after the base time are shown as [0012], in whole seconds with four digits.
  f.now = kBase + 12'300ms;
  // The arguments are joined without separators, so the blanks have to be part of the strings.
  f.factory->NewLogger("router")->Trace("route ", 3, " via ", true);
  ASSERT_EQ(f.writer->writes.size(), 1u);
  EXPECT_EQ(f.writer->writes[0], "\x1b[37mTRACE\x1b[0m[0012] router: route 3 via true\n");
  ASSERT_EQ(f.platform->lines.size(), 1u);
  EXPECT_EQ(f.platform->lines[0].first, kLevelTrace);
  // The same text as on the console, without the newline at the end.
  EXPECT_EQ(f.platform->lines[0].second, "\x1b[37mTRACE\x1b[0m[0012] router: route 3 via true");
}

// The level limits the console and not the platform writer. Of five messages at info, three are
// written and five are passed on. After SetLevel, a warning leaves the console at three and brings
// the platform to six.
TEST(LogFactory, PlatformWriterGetsEveryLevel) {
  Fixture f(WithLevel("info"));
  auto logger = f.factory->Logger();
  logger->Trace("t");
  logger->Debug("d");
  logger->Info("i");
  logger->Warn("w");
  logger->Error("e");
  std::vector<std::string> want_console = {"\x1b[36mINFO\x1b[0m[0000] i\n", "\x1b[33mWARN\x1b[0m[0000] w\n",
                                           "\x1b[31mERROR\x1b[0m[0000] e\n"};
  EXPECT_EQ(f.writer->writes, want_console);
  std::vector<std::pair<Level, std::string>> want_platform = {{kLevelTrace, "\x1b[37mTRACE\x1b[0m[0000] t"},
                                                              {kLevelDebug, "\x1b[37mDEBUG\x1b[0m[0000] d"},
                                                              {kLevelInfo, "\x1b[36mINFO\x1b[0m[0000] i"},
                                                              {kLevelWarn, "\x1b[33mWARN\x1b[0m[0000] w"},
                                                              {kLevelError, "\x1b[31mERROR\x1b[0m[0000] e"}};
  EXPECT_EQ(f.platform->lines, want_platform);
  f.factory->SetLevel(kLevelError);
  logger->Warn("quiet");
  EXPECT_EQ(f.writer->writes.size(), 3u);
  EXPECT_EQ(f.platform->lines.size(), 6u);
}

TEST(LogFactory, ContextIDAndOverride) {
  Fixture f(WithLevel("warn"));
  auto logger = f.factory->NewLogger("dns");
  // The ID carries its creation time. It was made one second after the base and the clock stands
  // at 3.25 seconds, so the line shows [0003] for the factory and 2.25s for the connection.
  Context conn = ContextWithID(Context(), ID{42, kBase + 1s});
  f.now = kBase + 3'250ms;
  logger->WarnContext(conn, "slow answer for ", network::Socksaddr::FromFqdn("example.org", 53));
  ASSERT_EQ(f.writer->writes.size(), 1u);
  // The colour is computed from the ID with the library's own function, so the test doesn't fix a
  // particular one.
  std::string id = "\x1b[38;5;" + std::to_string(IDColor(42)) + "m42\x1b[0m";
  EXPECT_EQ(f.writer->writes[0], "\x1b[33mWARN\x1b[0m[0003] [" + id + " 2.25s] dns: slow answer for example.org:53\n");

  // A warning under an override of debug is handled as debug: not written
  // at warn, passed on at debug.
  Context quiet = ContextWithOverrideLevel(conn, kLevelDebug);
  // The console count staying at one shows that the override decides before the level check. The
  // platform copy carries the lowered level both as its value and in its text.
  logger->WarnContext(quiet, "lookup failed: ", quorlane::Error::New("timeout"));
  EXPECT_EQ(f.writer->writes.size(), 1u);
  ASSERT_EQ(f.platform->lines.size(), 2u);
  EXPECT_EQ(f.platform->lines[1].first, kLevelDebug);
  EXPECT_EQ(f.platform->lines[1].second, "\x1b[37mDEBUG\x1b[0m[0003] [" + id + " 2.25s] dns: lookup failed: timeout");
  // Trace stays trace under that override.
  logger->TraceContext(quiet, "t");
  EXPECT_EQ(f.platform->lines.back().first, kLevelTrace);
}

// Level names are matched with their case, so "Info" and "WARN" are refused just like a word that
// is no level. The error appears when the factory is made, not at the first message.
TEST(LogFactory, BadLevel) {
  for (std::string level : {"Info", "WARN", "verbose"}) {
    Options o;
    o.options = WithLevel(level);
    auto made = New(std::move(o));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text(), "parse log level: unknown log level: " + level);
  }
}

TEST(LogFactory, DisabledLogsNothingAnywhere) {
  option::LogOptions o;
  o.disabled = true;
  // Platform writer and observation are both switched on, so the silence below comes from the
  // disabled flag and not from a missing destination.
  Fixture f(o, true, true);
  EXPECT_FALSE(f.factory->Start());
  f.factory->NewLogger("x")->Error("e");
  // On a disabled factory this returns. Otherwise it would abort the test, as the death test below
  // shows.
  f.factory->Logger()->Panic("not fatal when disabled");
  EXPECT_TRUE(f.writer->writes.empty());
  EXPECT_TRUE(f.platform->lines.empty());
  EXPECT_EQ(f.factory->Level(), kLevelTrace);
  auto sub = f.factory->Subscribe();
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().Text(), "invalid argument");
  EXPECT_FALSE(f.factory->Close());
}

TEST(LogFactory, FullTimestampOnConsole) {
  option::LogOptions o;
  o.timestamp = true;
  o.DisableColor = true;
  Fixture f(o);
  f.factory->Logger()->Info("m");
  ASSERT_EQ(f.writer->writes.size(), 1u);
  // Zone offset, date and time, then the level.
  const std::string& line = f.writer->writes[0];
  ASSERT_GE(line.size(), 27u);
  EXPECT_TRUE(line[0] == '+' || line[0] == '-') << line;
  // The stamp takes 25 characters: five for the offset, ten for the date, eight for the time and
  // two blanks between them, as in "+0000 2023-11-14 22:13:20".
  EXPECT_EQ(line.substr(25), " INFO m\n");
  // The platform copy keeps the default form with colours.
  EXPECT_EQ(f.platform->lines[0].second, "\x1b[36mINFO\x1b[0m[0000] m");
}

TEST(LogFactory, FileOutputAppendsPlainLines) {
  auto dir = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "core.log";
  { std::ofstream(path) << "earlier\n"; }
  option::LogOptions o;
  o.output = path.string();
  Fixture f(o);
  // The file is opened by Start, so this line misses it. The platform writer still receives it,
  // which makes three lines there in the end against one in the file.
  f.factory->Logger()->Info("before start is lost");
  ASSERT_FALSE(f.factory->Start());
  f.factory->NewLogger("router")->Warn("after start");
  ASSERT_FALSE(f.factory->Close());
  f.factory->Logger()->Info("after close is lost");
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(content.str(), "earlier\nWARN router: after start\n");
  // With a file as the output, the default writer gets nothing.
  EXPECT_TRUE(f.writer->writes.empty());
  EXPECT_EQ(f.platform->lines.size(), 3u);

  auto fresh = dir / "fresh.log";
  option::LogOptions o2;
  o2.output = fresh.string();
  o2.timestamp = true;
  Fixture g(o2);
  ASSERT_FALSE(g.factory->Start());
  g.factory->Logger()->Error("stamped");
  ASSERT_FALSE(g.factory->Close());
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  std::stringstream stamped;
  stamped << std::ifstream(fresh).rdbuf();
  EXPECT_EQ(stamped.str().substr(25), " ERROR stamped\n");

  option::LogOptions o3;
  // The parent directory doesn't exist and isn't created. The factory can still be made, and the
  // error comes from Start.
  o3.output = (dir / "missing" / "x.log").string();
  Fixture h(o3);
  auto err = h.factory->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + o3.output + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(LogFactory, StdoutOutput) {
  option::LogOptions o;
  o.output = "stdout";
  Fixture f(o, false);
  ::testing::internal::CaptureStdout();
  // Start hasn't been called: unlike a file, stdout can be written to right away.
  f.factory->Logger()->Info("to stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\x1b[36mINFO\x1b[0m[0000] to stdout\n");
  EXPECT_TRUE(f.writer->writes.empty());
}

TEST(LogFactory, ObserversGetSimpleEntriesUntilClose) {
  Fixture f(WithLevel("info"), false, true);
  auto sub = f.factory->Subscribe();
  ASSERT_TRUE(sub.ok());
  auto logger = f.factory->NewLogger("router");
  // The ID was created at the current clock time, so its age reads 0ms. Observers get the message
  // with its ID and tag, but without level, colour or time.
  logger->InfoContext(ContextWithID(Context(), ID{9, kBase}), "a");
  logger->Debug("not enabled, not observed");
  // A message that ends in a newline keeps it for observers, while the console line doesn't get a
  // second one.
  logger->Error("b\n");
  auto first = (*sub)->NextFor(5s);
  auto second = (*sub)->NextFor(5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->level, kLevelInfo);
  EXPECT_EQ(first->message, "[9 0ms] router: a");
  EXPECT_EQ(second->level, kLevelError);
  EXPECT_EQ(second->message, "router: b\n");
  EXPECT_EQ(f.writer->writes.back(), "\x1b[31mERROR\x1b[0m[0000] router: b\n");
  EXPECT_FALSE(f.factory->Close());
  // Close ends the subscription, so this returns empty. New subscriptions are then refused.
  EXPECT_FALSE((*sub)->NextFor(5s));  // ends once the factory closes
  EXPECT_TRUE((*sub)->Done());
  auto late = f.factory->Subscribe();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "file already closed");
}

// The argument counts how often it is turned into text. An info message at level error, with no
// platform writer to receive it, must cost nothing. The error message is formatted exactly once.
TEST(LogFactory, NotEnabledWithoutPlatformWriterIsNotFormatted) {
  struct Counting {
    std::string String() const {
      ++*calls;
      return "v";
    }
    // A pointer, so the count reaches the test even though String is const and the object may be
    // copied on the way.
    int* calls;
  };
  Fixture f(WithLevel("error"), false);
  int calls = 0;
  f.factory->Logger()->Info(Counting{&calls});
  EXPECT_EQ(calls, 0);
  f.factory->Logger()->Error(Counting{&calls});
  EXPECT_EQ(calls, 1);
}

// Four threads write 500 lines each, so 2000 writes must arrive, each one a complete line with a
// single newline at its end.
TEST(LogFactory, ConcurrentLoggersWriteWholeLines) {
  Fixture f(WithLevel("info"), true, true);
  auto sub = f.factory->Subscribe();
  auto probe = f.factory->Subscribe();
  ASSERT_TRUE(sub.ok() && probe.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto logger = f.factory->NewLogger("t" + std::to_string(t));
      for (int i = 0; i < 500; ++i) {
        logger->Info("line ", i);
        // Changes the level while other threads are logging. Info is enabled both before and
        // after, so no line may be lost.
        if (i == 250) f.factory->SetLevel(kLevelDebug);
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(f.writer->writes.size(), 2000u);
  for (const auto& line : f.writer->writes) {
    ASSERT_EQ(line.rfind("\x1b[36mINFO\x1b[0m[0000] t", 0), 0u) << line;
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
  }
  EXPECT_EQ(f.platform->lines.size(), 2000u);
  // Closing first makes both subscriptions end, so the loops below stop once they are drained.
  EXPECT_FALSE(f.factory->Close());
  // The probe ends only once the fan-out has offered every entry.
  while ((*probe)->NextFor(5s)) {
  }
  size_t observed = 0;
  while ((*sub)->NextFor(5s)) ++observed;
  EXPECT_GT(observed, 0u);
  EXPECT_LE(observed, 64u);  // a subscription that is not read keeps at most 64
}

TEST(LogFactoryDeathTest, PanicAbortsWithTheLine) {
  Fixture f;
  // The capturing writers keep their lines in memory, so the text matched here must have reached
  // the child's standard error another way.
  EXPECT_DEATH(f.factory->NewLogger("core")->Panic("broken ", 7), "PANIC.*core: broken 7");
}

TEST(LogFactoryDeathTest, FatalExitsWithOneAfterWriting) {
  auto dir = std::filesystem::temp_directory_path() / ("log_fatal_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  option::LogOptions o;
  o.output = (dir / "f.log").string();
  Fixture f(o);
  ASSERT_FALSE(f.factory->Start());
  // Runs in a child process. The file is on disk, so the parent can read afterwards what the child
  // wrote before it exited.
  EXPECT_EXIT(f.factory->Logger()->Fatal("gone"), ::testing::ExitedWithCode(1), "");
  std::stringstream content;
  content << std::ifstream(dir / "f.log").rdbuf();
  EXPECT_EQ(content.str(), "FATAL gone\n");
  // A fatal message that is not enabled only reaches the platform writer.
  option::LogOptions quiet;
  // At level panic a fatal message lies below the threshold, so the call returns and the test goes
  // on.
  quiet.level = "panic";
  Fixture q(quiet);
  q.factory->Logger()->Fatal("survives");
  ASSERT_EQ(q.platform->lines.size(), 1u);
  EXPECT_EQ(q.platform->lines[0].second, "\x1b[31mFATAL\x1b[0m[0000] survives");
  std::filesystem::remove_all(dir);
}

TEST(LogDefault, ReplaceableStdLogger) {
  // Kept for putting it back at the end. The next lines show that repeated calls return the same
  // logger.
  auto first = StdLogger();
  ASSERT_TRUE(first);
  EXPECT_EQ(StdLogger(), first);
  Fixture f;
  SetStdLogger(f.factory->NewLogger("core"));
  StdLogger()->Warn("w");
  ASSERT_EQ(f.writer->writes.size(), 1u);
  EXPECT_EQ(f.writer->writes[0], "\x1b[33mWARN\x1b[0m[0000] core: w\n");
  // The standard logger outlives this test, while the fixture's clock reads a local object.
  // Leaving that logger in place would let later callers use a destroyed fixture.
  SetStdLogger(first);
}

}  // namespace
}  // namespace quorlane::log
