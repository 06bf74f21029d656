// The TUN device's routing rule in a namespace of the test's own: a rule
// left by a run that ended without closing does not stop the next start,
// and Close leaves no rule behind.

#include "platform/tun.h"
#include "tests/support/netns.h"

namespace corvane::platform {
namespace {

TEST(TunRoutingRuleTest, StaleRuleFromACrashedRunIsReplaced) {
  REQUIRE_NETNS();
  ASSERT_TRUE(testutil::Sh("ip -4 rule add priority 9000 table 2022"));
  TunOptions options;
  options.name = "qtunrule0";
  options.inet4_address = {{boost::asio::ip::make_address("172.19.0.1"), 30}};
  options.auto_route = true;
  auto device = TunDevice::Open(options);
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_FALSE((*device)->Start()) << "start over a stale rule";
  EXPECT_EQ(testutil::Occurrences(testutil::ShOutput("ip -4 rule show"), "lookup 2022"), 1u) << testutil::ShOutput("ip -4 rule show");
  EXPECT_FALSE((*device)->Close());
  EXPECT_EQ(testutil::Occurrences(testutil::ShOutput("ip -4 rule show"), "lookup 2022"), 0u) << testutil::ShOutput("ip -4 rule show");
}

}  // namespace
}  // namespace corvane::platform
