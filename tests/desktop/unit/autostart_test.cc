/*
 * Tests how an old autostart entry is recognised and removed, and what is written to standard
 * error on the way. The fixture points XDG_CONFIG_HOME at a new temporary directory before it asks
 * for the entry's path, so the tests work on files of their own.
 */
#include "platform/desktop/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/src/app/shell.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tamrik-autostart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    fs::create_directories(root_ / "autostart");
    entry_ = LegacyAutostartPath();
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step reads it.
  void Write(const std::string& text) { std::ofstream(entry_, std::ios::binary) << text; }

  fs::path root_;
  std::string entry_;
};

// Ends with a newline so that cases can append further keys, which then still belong to the
// [Desktop Entry] group.
constexpr const char* kEntry = "[Desktop Entry]\nType=Application\nName=Corvane\nExec=/opt/corvane/tamrik-desktop\n";

TEST_F(AutostartTest, PathFollowsTheConfigDirectory) {
  EXPECT_EQ(entry_, (root_ / "autostart/tamrik-desktop.desktop").string());
}

TEST_F(AutostartTest, PresenceFollowsTheEntryAndItsSwitch) {
  const std::pair<std::string, bool> cases[] = {
      {kEntry, true},
      {std::string(kEntry) + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {std::string(kEntry) + "Hidden=true\n", false},
      {std::string(kEntry) + "X-GNOME-Autostart-enabled=false\n", false},
      {"[Other]\nName=x\n", false},
      {"\xff\xfe binary \x01\x02", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    Write(text);
    auto present = LegacyAutostartPresent(entry_);
    ASSERT_TRUE(present.ok()) << text;
    EXPECT_EQ(*present, want) << text;
  }
  // Neither a missing entry nor a directory in its place counts as present.
  fs::remove(entry_);
  EXPECT_FALSE(*LegacyAutostartPresent(entry_));
  fs::create_directory(entry_);
  EXPECT_FALSE(*LegacyAutostartPresent(entry_));
}

TEST_F(AutostartTest, RetiringRemovesAPresentEntryOnly) {
  Write(kEntry);
  ::testing::internal::CaptureStderr();
  RetireLegacyAutostart();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "retired the login-item registration left by 开机启动\n");
  EXPECT_FALSE(fs::exists(entry_));

  ::testing::internal::CaptureStderr();
  RetireLegacyAutostart();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A hidden entry does not count as present, so it is left in place without a message.
  Write(std::string(kEntry) + "Hidden=true\n");
  ::testing::internal::CaptureStderr();
  RetireLegacyAutostart();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::exists(entry_));
}

TEST_F(AutostartTest, AFailedRemovalIsReportedAndTheStartGoesOn) {
  // This style starts the test program afresh for the child, so SetUp and the lines before
  // EXPECT_EXIT run there too, on another temporary directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Write(kEntry);
  // The entry stays readable but its directory cannot be changed; root
  // drops to another user for that.
  chmod(root_.c_str(), 0755);
  // Deleting a file takes write permission on its directory, which 0555 withholds. The root was
  // opened up first because mkdtemp creates it with mode 0700, closed to other users.
  chmod((root_ / "autostart").c_str(), 0555);
  chmod(entry_.c_str(), 0644);
  // Exit code 0 means that the call returned and the entry is still there, 1 that it is gone, and
  // 3 that the change of user failed.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) std::exit(3);
        RetireLegacyAutostart();
        std::exit(fs::exists(entry_) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^retire the login-item registration: remove .*tamrik-desktop.desktop: Permission denied\n$");
  // Gives the write permission back, without which TearDown could not delete the entry when run by
  // an ordinary user.
  chmod((root_ / "autostart").c_str(), 0700);
}

}  // namespace
}  // namespace tamrik
