// The strict-route filters in a namespace of the test's own: a table left by
// an earlier run is replaced, not doubled, an interface name that nft's own
// syntax would misread stays a name, and Close removes the table.

#include "platform/nftables.h"
#include "tests/support/netns.h"

namespace corvane::platform {
namespace {

TEST(StrictRouteFilterTest, ReplacesOldTableAndRemovesItsOwn) {
  REQUIRE_NETNS();
  // Quotes and braces are allowed in Linux interface names.
  const StrictRouteRules rules{"tun\"x}", 0x2024, true};
  auto stale = StrictRouteFilter::Install(rules);
  ASSERT_TRUE(stale) << stale.error().Text();
  auto filter = StrictRouteFilter::Install(rules);
  ASSERT_TRUE(filter) << filter.error().Text();
  const std::string ruleset = testutil::ShOutput("nft list ruleset");
  EXPECT_EQ(testutil::Occurrences(ruleset, "table inet corvane_"), 1u) << ruleset;
  EXPECT_EQ(testutil::Occurrences(ruleset, "th dport 53 drop"), 1u) << ruleset;
  EXPECT_EQ(testutil::Occurrences(ruleset, "meta mark 0x00002024 accept"), 1u) << ruleset;
  EXPECT_EQ(testutil::Occurrences(ruleset, "meta nfproto ipv6 drop"), 1u) << ruleset;
  EXPECT_EQ(testutil::Occurrences(ruleset, "oifname \"tun\"x}\" accept"), 1u) << ruleset;

  EXPECT_FALSE((*filter)->Close());
  EXPECT_EQ(testutil::ShOutput("nft list tables").find("corvane_"), std::string::npos);
  // A table that is gone already is reported, not hidden.
  EXPECT_TRUE((*stale)->Close());
}

}  // namespace
}  // namespace corvane::platform
