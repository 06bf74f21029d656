// The selector inside started cores: which member it starts on, what a
// start refuses, and how a choice is made, stored and found again by the
// next core over the same cache file.
#include <gtest/gtest.h>

#include "core/protocol/group/selector.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/started_core.h"

namespace quorlane::group {
namespace {

using experimental_testing::CoreDocument;
using experimental_testing::StartedCore;

class SelectorStartTest : public ::testing::Test {
 protected:
  // Direct outbounds a, b and c, and the selector "proxy" with the given
  // members and further keys.
  std::string Document(const std::string& members = R"("a", "b", "c")", const std::string& more = "") {
    return CoreDocument(dir_.path(), "",
                        R"("outbounds": [{"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"},)"
                        R"( {"type": "direct", "tag": "c"}, {"type": "selector", "tag": "proxy", "outbounds": [)" +
                            members + "]" + more + "}]");
  }
  static std::shared_ptr<Selector> Proxy(StartedCore& core) {
    return std::dynamic_pointer_cast<Selector>(core.core().Outbound()->Outbound("proxy"));
  }
  // Leaves `tag` as the stored choice of "proxy" for the next core.
  void Store(const std::string& tag) {
    StartedCore core;
    ASSERT_FALSE(core.Start(CoreDocument(dir_.path(), "")));
    ASSERT_FALSE(core.cache()->StoreSelected("proxy", tag));
  }

  cachefile::testing::TempDir dir_;
};

TEST_F(SelectorStartTest, StartsOnStoredChoiceElseDefaultElseFirstMember) {
  struct Case {
    const char* name;
    std::string stored, more, want;
  };
  const Case cases[] = {
      {"nothing stored, no default", "", "", "a"},
      {"default", "", R"(, "default": "c")", "c"},
      {"stored choice wins over the default", "b", R"(, "default": "c")", "b"},
      {"stored removed member falls back to the default", "x", R"(, "default": "c")", "c"},
      {"stored removed member falls back to the first", "x", "", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.File("cache.db"));
    if (!c.stored.empty()) Store(c.stored);
    StartedCore core;
    ASSERT_FALSE(core.Start(Document(R"("a", "b", "c")", c.more)));
    auto proxy = Proxy(core);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->Now(), c.want);
    EXPECT_EQ(proxy->All(), (std::vector<std::string>{"a", "b", "c"}));
    // Its member's list: a direct outbound also takes ICMP echo flows.
    EXPECT_EQ(proxy->Network(), (std::vector<std::string>{"tcp", "udp", "icmp"}));
    EXPECT_EQ(core.cache()->LoadSelected("proxy"), c.stored) << "a start stores nothing";
  }
}

TEST_F(SelectorStartTest, RefusedConfigurationsNameTheCause) {
  struct Case {
    std::string members, more, want;
  };
  const Case cases[] = {
      {"", "", "missing tags"},
      // The outbound manager checks the members before the selector starts.
      {R"("a", "x")", "", "dependency[x] not found for outbound[proxy]"},
      {R"("a", "b")", R"(, "default": "c")", "default outbound not found: c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    StartedCore core;
    Error err = core.Start(Document(c.members, c.more));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_FALSE(core.running());
  }
}

TEST_F(SelectorStartTest, SelectionIsStoredAndRestoredByTheNextCore) {
  {
    StartedCore core;
    ASSERT_FALSE(core.Start(Document()));
    auto proxy = Proxy(core);
    EXPECT_FALSE(proxy->SelectOutbound("x")) << "not a member";
    EXPECT_FALSE(proxy->SelectOutbound("proxy")) << "the group itself is no member";
    EXPECT_EQ(proxy->Now(), "a");
    EXPECT_EQ(core.cache()->LoadSelected("proxy"), "");
    EXPECT_TRUE(proxy->SelectOutbound("b"));
    EXPECT_EQ(proxy->Now(), "b");
    EXPECT_EQ(core.cache()->LoadSelected("proxy"), "b");
    // Choosing the current member again stores nothing.
    ASSERT_FALSE(core.cache()->StoreSelected("proxy", "c"));
    EXPECT_TRUE(proxy->SelectOutbound("b"));
    EXPECT_EQ(core.cache()->LoadSelected("proxy"), "c");
    EXPECT_TRUE(proxy->SelectOutbound("a"));
  }
  StartedCore core;
  ASSERT_FALSE(core.Start(Document(R"("a", "b", "c")", R"(, "default": "c")")));
  EXPECT_EQ(Proxy(core)->Now(), "a");
}

TEST_F(SelectorStartTest, NowOfAGroupOfGroupsNamesTheInnerGroup) {
  StartedCore core;
  ASSERT_FALSE(
      core.Start(CoreDocument(dir_.path(), "",
                              R"("outbounds": [{"type": "selector", "tag": "outer", "outbounds": ["inner", "a"]},)"
                              R"( {"type": "selector", "tag": "inner", "outbounds": ["b", "a"]},)"
                              R"( {"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"}])")));
  auto outer = core.core().Outbound()->Outbound("outer");
  EXPECT_EQ(std::dynamic_pointer_cast<Selector>(outer)->Now(), "inner");
  EXPECT_EQ(adapter::OutboundTag(*outer), "inner");
}

}  // namespace
}  // namespace quorlane::group
