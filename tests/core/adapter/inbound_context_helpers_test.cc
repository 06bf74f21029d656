#include "core/adapter/inbound_context_helpers.h"

#include <gtest/gtest.h>

namespace quorlane::adapter {
namespace {

using boost::asio::ip::make_address;

TEST(InboundContextCarriage, ExtendCopiesAndLeavesTheIncomingRecord) {
  Context bare;
  auto [extended, fresh] = ExtendContext(bare);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->inbound, "");
  EXPECT_EQ(ContextFrom(extended), fresh);
  EXPECT_EQ(ContextFrom(bare), nullptr);

  auto incoming = std::make_shared<InboundContext>();
  incoming->inbound = "mixed-in";
  incoming->destination = network::Socksaddr::FromFqdn("example.org", 443);
  Context ctx = WithContext(Context(), incoming);
  auto [child, mine] = ExtendContext(ctx);
  EXPECT_NE(mine, incoming);
  EXPECT_EQ(mine->inbound, "mixed-in");
  mine->outbound = "proxy";
  mine->destination = network::Socksaddr(make_address("1.2.3.4"), 443);
  EXPECT_EQ(incoming->outbound, "");
  EXPECT_EQ(incoming->destination.Fqdn(), "example.org");
  EXPECT_EQ(ContextFrom(ctx), incoming);
  EXPECT_EQ(ContextFrom(child), mine);
}

TEST(InboundContextCarriage, Override) {
  Context bare;
  Context same = OverrideContext(bare);
  EXPECT_EQ(ContextFrom(same), nullptr);

  auto incoming = std::make_shared<InboundContext>();
  incoming->domain = "a.example";
  Context ctx = WithContext(Context(), incoming);
  Context overridden = OverrideContext(ctx);
  auto copy = ContextFrom(overridden);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, incoming);
  copy->domain = "b.example";
  EXPECT_EQ(incoming->domain, "a.example");
}

}  // namespace
}  // namespace quorlane::adapter
