// ICMP echo flows through the groups: each hands the direct route to the
// member it would use, and refuses when that member cannot carry ICMP.
#include <gtest/gtest.h>

#include "core/adapter/direct_route.h"
#include "core/adapter/outbound_tag.h"
#include "tests/core/experimental/cachefile/cachefile_test_util.h"
#include "tests/core/experimental/started_core.h"

namespace quorlane::group {
namespace {

// Drops replies and reports success, since the test looks only at whether a route can be opened,
// not at the echo traffic.
class NullRouteContext final : public adapter::DirectRouteContext {
 public:
  Error WritePacket(std::span<const uint8_t>) override { return {}; }
};

TEST(GroupDirectRouteTest, FollowsTheMemberInUse) {
  cachefile::testing::TempDir dir;
  experimental_testing::StartedCore core;
  // The selector lists "direct" first and names no default, and the URL test group has a single
  // member, so both are expected to lead to "direct" at first.
  Error err = core.Start(experimental_testing::CoreDocument(dir.path(), R"("external_controller": "")", R"(
      "outbounds": [
        {"type": "selector", "tag": "select", "outbounds": ["direct", "block"]},
        {"type": "urltest", "tag": "auto", "outbounds": ["direct"], "url": "http://127.0.0.1:9/"},
        {"type": "direct", "tag": "direct"},
        {"type": "block", "tag": "block"}])"));
  ASSERT_FALSE(err) << err.Text();
  auto outbounds = core.core().Outbound();
  adapter::InboundContext metadata;
  metadata.EditIdentity().network = constant::Network::kICMP;
  metadata.destination = network::Socksaddr::FromHost("127.0.0.1", 0);
  auto route_context = std::make_shared<NullRouteContext>();
  auto route = [&](const std::string& tag) -> Result<adapter::DirectRouteDestinationPtr> {
    adapter::DirectRouteOutbound* direct = outbounds->Outbound(tag)->DirectRoute();
    // A group without direct route support gets its own error text, which cannot be mistaken for
    // the member's refusal checked at the end.
    if (!direct) return Error::New(tag + " takes no direct route");
    return direct->NewDirectRouteConnection(metadata, route_context, std::chrono::seconds(5));
  };
  for (const char* tag : {"select", "auto"}) {
    auto destination = route(tag);
    ASSERT_TRUE(destination.ok()) << tag << ": " << destination.error().Text();
    (*destination)->Close();
  }
  auto* selector = dynamic_cast<adapter::SelectorGroup*>(outbounds->Outbound("select").get());
  // The null check comes first, so a wrong type fails the assertion instead of crashing.
  ASSERT_TRUE(selector && selector->SelectOutbound("block"));
  // The tag is the same as before; only the selection has changed. The error must name "block"
  // rather than "select", which shows that the member is looked up per flow and gives the refusal
  // for itself.
  auto refused = route("select");
  EXPECT_EQ(refused.ok() ? "" : refused.error().Text(), "icmp is not supported by outbound: block");
  EXPECT_FALSE(core.Close());
}

}  // namespace
}  // namespace quorlane::group
