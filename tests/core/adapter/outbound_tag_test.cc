#include "core/adapter/outbound_tag.h"

#include <gtest/gtest.h>

#include "tests/core/adapter/test_doubles.h"

namespace quorlane::adapter {
namespace {

TEST(OutboundTag, GroupsNameTheirCurrentMemberOneLevelDeep) {
  testing::PlainOutbound direct("direct");
  testing::FakeOutbound inner("auto", "hk-1");      // a URL-test group using hk-1
  testing::FakeOutbound selector("proxy", "auto");  // a selector whose member is that group
  EXPECT_EQ(OutboundTag(direct), "direct");
  EXPECT_EQ(OutboundTag(inner), "hk-1");
  EXPECT_EQ(OutboundTag(selector), "auto");
}

}  // namespace
}  // namespace quorlane::adapter
