// The helper's log file while it runs: rotation past the limit, and the
// limit on lines about refused control-socket clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "helper/log.h"
#include "helper/refusal_log.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LogFileTest, RotatesOnceItPassesTheLimitWhileRunning) {
  fs::path dir = fs::temp_directory_path() / ("log-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path path = dir / "helper.log";
  std::ofstream(dir / "helper.log.1") << "an older copy\n";
  ASSERT_TRUE(SetLogFile(path.string(), 100));
  const std::string message(60, 'a');
  LogLine(message + "1");  // with its prefix 82 bytes: under the limit
  EXPECT_EQ(Read(dir / "helper.log.1"), "an older copy\n");
  LogLine(message + "2");  // takes it past the limit
  LogLine(message + "3");  // moved aside before this line
  SetLogFd(-1);
  std::string old = Read(dir / "helper.log.1"), now = Read(path);
  EXPECT_NE(old.find(message + "1\n"), std::string::npos) << old;
  EXPECT_NE(old.find(message + "2\n"), std::string::npos) << old;
  EXPECT_EQ(old.find("an older copy"), std::string::npos) << "the older copy is replaced";
  EXPECT_EQ(now.find(message + "2"), std::string::npos);
  EXPECT_NE(now.find(message + "3\n"), std::string::npos) << now;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

TEST(RefusalLogTest, OneLinePerUidPerIntervalWithTheCount) {
  RefusalLog log;
  auto t0 = RefusalLog::Clock::now();
  EXPECT_EQ(log.Refused(65534, t0), "control socket: refused a client with uid 65534");
  for (int i = 0; i < 1999; ++i) EXPECT_EQ(log.Refused(65534, t0 + std::chrono::milliseconds(i)), "");
  EXPECT_EQ(log.Refused(1001, t0), "control socket: refused a client with uid 1001") << "each uid has its own";
  auto later = t0 + RefusalLog::kInterval;
  EXPECT_EQ(log.Refused(65534, later),
            "control socket: refused a client with uid 65534 (1999 more refused since the last line)");
  EXPECT_EQ(log.Refused(65534, later + RefusalLog::kInterval), "control socket: refused a client with uid 65534");
}

TEST(RefusalLogTest, ManyUidsStayBounded) {
  RefusalLog log;
  auto t0 = RefusalLog::Clock::now();
  for (uid_t uid = 100000; uid < 100000 + 10 * RefusalLog::kMaxPeers; ++uid) EXPECT_NE(log.Refused(uid, t0), "");
  // The first uids were forgotten to make room: they get a line again.
  EXPECT_NE(log.Refused(100000, t0), "");
}

}  // namespace
}  // namespace corvane
