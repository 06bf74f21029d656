/*
 * Runs platform::SecureWorkDirectory on real files below a temporary root and reads modes and
 * owners back from the file system. The tests cover a missing directory, a tree with loose modes,
 * symlinks that lead out of the tree, and a file standing where the directory should be. The
 * fixture gives each test an empty root and removes it afterwards.
 */
#include "platform/work_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// lstat reads a link's own mode, not its target's. The mask keeps the setuid, setgid and sticky
// bits too, so a stray one fails the comparison.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class WorkDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; remove_all clears what
    // a run that never reached TearDown left under the same id.
    root_ = fs::temp_directory_path() / ("wd-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(WorkDirectoryTest, CreatesDirectoryWithParentsAsPrivate) {
  fs::path dir = root_ / "a" / "b" / "work";
  auto warnings = platform::SecureWorkDirectory(dir.string());
  ASSERT_TRUE(warnings.ok()) << warnings.error().Text();
  EXPECT_TRUE(warnings->empty());
  EXPECT_EQ(ModeOf(dir), 0700u);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(WorkDirectoryTest, ItemsBelowLoseGroupAndOtherBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand items to root";
  fs::path dir = root_ / "work";
  fs::create_directories(dir / "geo" / "deep");
  std::ofstream(dir / "state.json") << "{}";
  std::ofstream(dir / "geo" / "deep" / "rules.qlk") << "x";
  // The modes are set after creation because the umask cuts those given at creation.
  chmod(dir.c_str(), 0777);
  chmod((dir / "state.json").c_str(), 0666);
  chmod((dir / "geo").c_str(), 0755);
  chmod((dir / "geo" / "deep").c_str(), 0750);
  chmod((dir / "geo" / "deep" / "rules.qlk").c_str(), 0744);
  // A foreign owner, so that the check for uid and gid 0 below proves a change.
  chown((dir / "state.json").c_str(), 1234, 1234);

  auto warnings = platform::SecureWorkDirectory(dir.string());
  ASSERT_TRUE(warnings.ok()) << warnings.error().Text();
  EXPECT_TRUE(warnings->empty());
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "state.json"), 0600u);
  EXPECT_EQ(ModeOf(dir / "geo"), 0700u);
  EXPECT_EQ(ModeOf(dir / "geo" / "deep"), 0700u);
  // The owner's bits stay as they were: 0744 becomes 0700, while 0666 above becomes 0600.
  EXPECT_EQ(ModeOf(dir / "geo" / "deep" / "rules.qlk"), 0700u);
  struct stat st;
  ASSERT_EQ(stat((dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(WorkDirectoryTest, SymlinksBelowAreNotFollowed) {
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "file") << "x";
  chmod(outside.c_str(), 0755);
  chmod((outside / "file").c_str(), 0644);
  fs::path dir = root_ / "work";
  fs::create_directories(dir);
  fs::create_symlink(outside / "file", dir / "link-to-file");
  fs::create_directory_symlink(outside, dir / "link-to-dir");

  auto warnings = platform::SecureWorkDirectory(dir.string());
  ASSERT_TRUE(warnings.ok()) << warnings.error().Text();
  // Following either link would have cut these to 0700 and 0600.
  EXPECT_EQ(ModeOf(outside), 0755u);
  EXPECT_EQ(ModeOf(outside / "file"), 0644u);
  EXPECT_TRUE(fs::is_symlink(dir / "link-to-dir"));
}

TEST_F(WorkDirectoryTest, FileInPlaceOfTheDirectoryFails) {
  fs::path file = root_ / "not-a-dir";
  std::ofstream(file) << "x";
  auto result = platform::SecureWorkDirectory(file.string());
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("not-a-dir"), std::string::npos);
  // Nothing can be created below a regular file, so this path fails as well.
  EXPECT_FALSE(platform::SecureWorkDirectory((file / "below").string()).ok());
}

}  // namespace
