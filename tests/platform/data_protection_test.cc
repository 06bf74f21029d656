/*
 * Checks the sealing and opening of values with one key file per scope. Protect creates a scope's
 * key on first use, while Unprotect needs the one that is there. The fixture points both scopes at
 * files in a directory of the test's own, so that a test can inspect, swap, remove or spoil a key
 * without touching a real one.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using platform::ProtectionScope;

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side out of each other's keys.
    dir_ = fs::temp_directory_path() / ("dp-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Neither `etc` nor `home` is created here, so Protect has to make the parent directories,
    // whose mode is checked too.
    machine_key_ = (dir_ / "etc" / "machine.key").string();
    user_key_ = (dir_ / "home" / "user.key").string();
    setenv("CORVANE_MACHINE_KEY_FILE", machine_key_.c_str(), 1);
    setenv("CORVANE_USER_KEY_FILE", user_key_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CORVANE_MACHINE_KEY_FILE");
    unsetenv("CORVANE_USER_KEY_FILE");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string machine_key_, user_key_;
};

TEST_F(DataProtectionTest, RoundTripCreatesPrivateKeyFiles) {
  for (auto scope : {ProtectionScope::kMachine, ProtectionScope::kUser}) {
    // The 5000 zero bytes would come back empty if a length were taken up to the first NUL.
    for (std::string plain : {std::string(), std::string("secret"), std::string(5000, '\0')}) {
      auto blob = platform::Protect(scope, plain);
      ASSERT_TRUE(blob.ok()) << blob.error().Text();
      // An empty string is found at position 0 of any blob, so the empty case searches for three
      // other bytes instead.
      EXPECT_EQ(blob->find(plain.empty() ? "\x01\x02\x03" : plain), std::string::npos);
      auto back = platform::Unprotect(scope, *blob);
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(*back, plain);
    }
  }
  for (const std::string& key : {machine_key_, user_key_}) {
    struct stat st;
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(stat(fs::path(key).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(DataProtectionTest, SealingTwiceGivesDifferentBlobs) {
  auto a = platform::Protect(ProtectionScope::kMachine, "same");
  auto b = platform::Protect(ProtectionScope::kMachine, "same");
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal blobs would reveal that two sealed values are the same.
  EXPECT_NE(*a, *b);
}

TEST_F(DataProtectionTest, AlteredBlobsFail) {
  auto blob = platform::Protect(ProtectionScope::kMachine, "hunter2 is my password");
  ASSERT_TRUE(blob.ok());
  for (size_t i = 0; i < blob->size(); ++i) {
    std::string bad = *blob;
    // Flips one bit in a fresh copy, so each position of the blob is shown to matter by itself.
    bad[i] ^= 0x01;
    EXPECT_FALSE(platform::Unprotect(ProtectionScope::kMachine, bad).ok()) << "byte " << i;
  }
  EXPECT_FALSE(platform::Unprotect(ProtectionScope::kMachine, blob->substr(0, blob->size() - 1)).ok());
  EXPECT_FALSE(platform::Unprotect(ProtectionScope::kMachine, "").ok());
}

TEST_F(DataProtectionTest, ForeignKeyOrScopeFails) {
  auto blob = platform::Protect(ProtectionScope::kMachine, "pw");
  ASSERT_TRUE(blob.ok());
  // The other scope has a key of its own.
  ASSERT_TRUE(platform::Protect(ProtectionScope::kUser, "x").ok());
  // Both keys exist by now, so the failure comes from the mismatch and not from a missing file.
  EXPECT_FALSE(platform::Unprotect(ProtectionScope::kUser, *blob).ok());
  // Another machine: a different key under the same name.
  fs::copy_file(user_key_, machine_key_, fs::copy_options::overwrite_existing);
  auto opened = platform::Unprotect(ProtectionScope::kMachine, *blob);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Text(), "data protection: the value was sealed under another key or altered");
}

TEST_F(DataProtectionTest, MissingOrBadKeyFileIsAnError) {
  auto blob = platform::Protect(ProtectionScope::kMachine, "pw");
  ASSERT_TRUE(blob.ok());
  fs::remove(machine_key_);
  EXPECT_FALSE(platform::Unprotect(ProtectionScope::kMachine, *blob).ok());
  EXPECT_FALSE(fs::exists(machine_key_)) << "opening never creates a key";

  // Five bytes where a key has 32. Protect must report this and not write a new key, which would
  // leave blobs sealed under an earlier one impossible to open.
  std::ofstream(machine_key_) << "short";
  auto sealed = platform::Protect(ProtectionScope::kMachine, "pw");
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(sealed.error().Text().find("does not hold a 32-byte key"), std::string::npos);
  EXPECT_EQ(fs::file_size(machine_key_), 5u) << "a bad key file is left alone";
}

// Only the paths are computed here; no key file is read or written. XDG_DATA_HOME moves the user
// key but not the machine key.
TEST_F(DataProtectionTest, DefaultPathsFollowTheEnvironment) {
  unsetenv("CORVANE_MACHINE_KEY_FILE");
  unsetenv("CORVANE_USER_KEY_FILE");
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  EXPECT_EQ(platform::ProtectionKeyPath(ProtectionScope::kMachine), "/etc/corvane/machine.key");
  EXPECT_EQ(platform::ProtectionKeyPath(ProtectionScope::kUser), "/tmp/xdg-data/corvane/user.key");
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
