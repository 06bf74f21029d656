// The cache file inside started cores: what one core stores, the next core
// over the same file finds; a damaged file is replaced at start; a file
// that another process holds makes the start fail.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/started_core.h"

namespace quorlane {
namespace {

using experimental_testing::CoreDocument;
using experimental_testing::StartedCore;

// Route rules that put "Global" and "Direct" into the mode list.
constexpr const char* kModeRules = R"("route": {"rules": [{"clash_mode": "Global", "outbound": "direct"},)"
                                   R"( {"clash_mode": "Direct", "outbound": "direct"}]})";

class StartedCoreTest : public ::testing::Test {
 protected:
  std::string Document(const std::string& more = kModeRules) { return CoreDocument(dir_.path(), "", more); }
  std::string CachePath() const { return dir_.File("cache.db"); }

  cachefile::testing::TempDir dir_;
};

// The mode lives in the cache file: a new core over the same file starts
// in it, as stored, when its list has it in any letter case.
TEST_F(StartedCoreTest, ClashModeSurvivesARestart) {
  {
    StartedCore core;
    ASSERT_FALSE(core.Start(Document()));
    EXPECT_EQ(core.server()->ModeList(), (std::vector<std::string>{"Rule", "Global", "Direct"}));
    EXPECT_EQ(core.server()->Mode(), "Rule");
    core.server()->SetMode("global");
    EXPECT_EQ(core.server()->Mode(), "Global");
    ASSERT_FALSE(core.Close());
  }
  {
    StartedCore core;
    ASSERT_FALSE(core.Start(Document()));
    EXPECT_EQ(core.server()->Mode(), "Global");
    ASSERT_FALSE(core.cache()->StoreMode("direct"));
  }
  {
    StartedCore core;
    ASSERT_FALSE(core.Start(Document()));
    EXPECT_EQ(core.server()->Mode(), "direct") << "as stored, not the list's form";
  }
  {
    StartedCore core;
    ASSERT_FALSE(core.Start(Document("")));
    EXPECT_EQ(core.server()->Mode(), "Rule") << "a stored mode the list lacks is ignored";
    EXPECT_EQ(core.cache()->LoadMode(), "direct") << "and stays stored";
  }
}

// Selector groups are not built yet; their store is the cache file of the
// running core, found in its service registry.
TEST_F(StartedCoreTest, StoredSelectionSurvivesARestart) {
  {
    StartedCore core;
    ASSERT_FALSE(core.Start(Document()));
    auto cache = core.cache();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->LoadSelected("proxy"), "");
    ASSERT_FALSE(cache->StoreSelected("proxy", "gw-a"));
    ASSERT_FALSE(cache->StoreSelected("proxy", "gw-b"));
    ASSERT_FALSE(cache->StoreGroupExpand("proxy", true));
  }
  StartedCore core;
  ASSERT_FALSE(core.Start(Document()));
  EXPECT_EQ(core.cache()->LoadSelected("proxy"), "gw-b");
  EXPECT_EQ(core.cache()->LoadGroupExpand("proxy"), true);
}

TEST_F(StartedCoreTest, FileOfRandomBytesIsReplaced) {
  cachefile::testing::WriteRandomBytes(CachePath(), 64 << 10);
  {
    StartedCore core;
    Error err = core.Start(Document());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(core.cache()->LoadMode(), "");
    core.server()->SetMode("Global");
  }
  EXPECT_EQ(experimental_testing::ReadFile(CachePath()).substr(0, 16), std::string("SQLite format 3\0", 16));
  StartedCore core;
  ASSERT_FALSE(core.Start(Document()));
  EXPECT_EQ(core.server()->Mode(), "Global");
}

// Ten attempts, each waiting a second for the lock, then the start fails
// as a whole; once the other process lets go a start succeeds again.
TEST_F(StartedCoreTest, FileHeldByAnotherProcessFailsTheStart) {
  {
    cachefile::testing::LockHolder holder(CachePath());
    ASSERT_TRUE(holder.locked());
    StartedCore core;
    auto begin = std::chrono::steady_clock::now();
    Error err = core.Start(Document());
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(err.Text(), "initialize cache-file: timeout");
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_FALSE(core.running());
  }
  StartedCore core;
  Error err = core.Start(Document());
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace quorlane
