#include "core/common/filewatch/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::filewatch {
namespace {

TEST(FileWatcher, ABurstOfWritesIsReportedOnceAfterTheQuietTime) {
  tlstest::TempDir dir;
  std::string watched = dir.Write("watched.pem", "0");
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> reports;
  // A quiet time wider than the default, so a loaded machine that stalls
  // this thread between two writes does not split the burst.
  const auto quiet = std::chrono::milliseconds(400);
  Watcher watcher(
      {watched},
      [&](const std::string& path) {
        std::lock_guard lock(mu);
        reports.emplace_back(path, std::chrono::steady_clock::now());
      },
      nullptr, quiet);
  ASSERT_FALSE(watcher.Start());
  std::chrono::steady_clock::time_point last_write;
  for (int i = 0; i < 10; ++i) {
    dir.Write("watched.pem", std::to_string(i));
    last_write = std::chrono::steady_clock::now();
    dir.Write("other.pem", std::to_string(i));  // not watched
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(quiet * 3);
  (void)watcher.Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, watched);
  EXPECT_GE(reports[0].second - last_write, quiet);
}

}  // namespace
}  // namespace quorlane::filewatch
