#include "core/adapter/inbound_context.h"

#include <gtest/gtest.h>

namespace quorlane::adapter {
namespace {

using boost::asio::ip::make_address;

// Copies of a record share one identity; a change through one copy gives
// that copy an identity of its own and leaves every other copy's as it
// was, while a record nobody shares changes its identity in place.
TEST(FlowIdentity, SharedByCopiesAndNeverChangedUnderThem) {
  InboundContext empty;
  EXPECT_EQ(empty.SharedIdentity(), nullptr);
  EXPECT_EQ(empty.Identity().inbound, "");
  EXPECT_EQ(empty.Identity().network, constant::Network::kNone);

  InboundContext accepted;
  accepted.EditIdentity().inbound = "mixed-in";
  accepted.EditIdentity().source = network::Socksaddr(make_address("10.0.0.1"), 50000);
  const FlowIdentity* first = accepted.SharedIdentity().get();
  accepted.EditIdentity().user = "ann";
  EXPECT_EQ(accepted.SharedIdentity().get(), first) << "an unshared identity is changed in place";

  InboundContext hop = accepted;
  EXPECT_EQ(hop.SharedIdentity(), accepted.SharedIdentity());
  hop.destination = network::Socksaddr::FromFqdn("example.org", 443);
  EXPECT_EQ(hop.SharedIdentity(), accepted.SharedIdentity()) << "the destination is the hop's own";

  hop.EditIdentity().inbound = "detour-in";
  EXPECT_NE(hop.SharedIdentity(), accepted.SharedIdentity());
  EXPECT_EQ(accepted.SharedIdentity().get(), first);
  EXPECT_EQ(accepted.Identity().inbound, "mixed-in");
  EXPECT_EQ(hop.Identity().inbound, "detour-in");
  EXPECT_EQ(hop.Identity().user, "ann");
  EXPECT_EQ(hop.Identity().source, accepted.Identity().source);

  InboundContext moved = std::move(hop);
  EXPECT_EQ(moved.Identity().inbound, "detour-in");

  InboundContext kept;
  kept.ShareIdentity(accepted);
  EXPECT_EQ(kept.SharedIdentity().get(), first);
  kept.EditIdentity().user = "bob";
  EXPECT_EQ(accepted.Identity().user, "ann");
}

}  // namespace
}  // namespace quorlane::adapter
