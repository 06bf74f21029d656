/*
 * Checks how an InboundContext record travels inside a Context. Extending a context or marking an
 * outbound dial gives the derived context a record of its own; overriding does so when a record is
 * already carried. Writes to the derived record do not reach the one it came from.
 */
#include "core/adapter/inbound_context_helpers.h"

#include <gtest/gtest.h>

namespace quorlane::adapter {
namespace {

using boost::asio::ip::make_address;

TEST(InboundContextCarriage, ExtendCopiesAndLeavesTheIncomingRecord) {
  Context bare;
  auto [extended, fresh] = ExtendContext(bare);
  // With no record to copy, ExtendContext makes a blank one, and the bare context still carries
  // none.
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Identity().inbound, "");
  EXPECT_EQ(ContextFrom(extended), fresh);
  EXPECT_EQ(ContextFrom(bare), nullptr);

  auto incoming = std::make_shared<InboundContext>();
  incoming->EditIdentity().inbound = "mixed-in";
  incoming->destination = network::Socksaddr::FromFqdn("example.org", 443);
  Context ctx = WithContext(Context(), incoming);
  auto [child, mine] = ExtendContext(ctx);
  EXPECT_NE(mine, incoming);
  EXPECT_EQ(mine->Identity().inbound, "mixed-in");
  // Writes through the child's record must not show in incoming, which the checks after them read
  // back.
  mine->outbound = "proxy";
  mine->destination = network::Socksaddr(make_address("1.2.3.4"), 443);
  EXPECT_EQ(incoming->outbound, "");
  EXPECT_EQ(incoming->destination.Fqdn(), "example.org");
  EXPECT_EQ(ContextFrom(ctx), incoming);
  EXPECT_EQ(ContextFrom(child), mine);
}

TEST(InboundContextCarriage, Override) {
  Context bare;
  // Overriding copies only what is there: unlike with ExtendContext, a context without a record
  // stays without one.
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

// An outbound's dial context reads as the record below it with the
// outbound's tag and destination, leaves that record alone, and gives way
// to a record carried after it or to a nearer dial.
TEST(InboundContextCarriage, OutboundDial) {
  const auto server = network::Socksaddr::FromFqdn("server.example", 443);
  const auto relay = network::Socksaddr(make_address("10.0.0.2"), 8443);

  // A dial with nothing below it still yields a record, with outbound and destination set and the
  // inbound blank.
  Context bare_dial = OutboundDialContext(Context(), "trojan-out", server);
  auto made = ContextFrom(bare_dial);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->outbound, "trojan-out");
  EXPECT_EQ(made->destination, server);
  EXPECT_EQ(made->Identity().inbound, "");

  auto incoming = std::make_shared<InboundContext>();
  incoming->EditIdentity().inbound = "mixed-in";
  incoming->destination = network::Socksaddr::FromFqdn("example.org", 80);
  Context ctx = WithContext(Context(), incoming);
  Context dial = OutboundDialContext(ctx, "trojan-out", server);
  made = ContextFrom(dial);
  ASSERT_TRUE(made);
  EXPECT_NE(made, incoming);
  EXPECT_EQ(made->Identity().inbound, "mixed-in");
  EXPECT_EQ(made->outbound, "trojan-out");
  EXPECT_EQ(made->destination, server);
  EXPECT_EQ(incoming->outbound, "");
  EXPECT_EQ(incoming->destination.Fqdn(), "example.org");
  EXPECT_EQ(ContextFrom(ctx), incoming);

  // A lookup's own record is the one made for the dial, filled in place.
  auto [lookup, mine] = ExtendContext(dial);
  // The tag comes from the dial, and the domain written next goes to this lookup's record alone:
  // neither incoming nor a later copy taken from the same dial has it.
  EXPECT_EQ(mine->outbound, "trojan-out");
  mine->domain = "server.example";
  EXPECT_EQ(ContextFrom(lookup), mine);
  EXPECT_EQ(incoming->domain, "");
  auto overridden = ContextFrom(OverrideContext(dial));
  EXPECT_EQ(overridden->outbound, "trojan-out");
  EXPECT_EQ(overridden->domain, "");

  Context nested = OutboundDialContext(dial, "relay-out", relay);
  // The nearer dial wins for tag and destination, while the inbound still comes through both dials
  // from the first record.
  EXPECT_EQ(ContextFrom(nested)->outbound, "relay-out");
  EXPECT_EQ(ContextFrom(nested)->destination, relay);
  EXPECT_EQ(ContextFrom(nested)->Identity().inbound, "mixed-in");

  auto later = std::make_shared<InboundContext>();
  later->outbound = "later";
  // The record carried last is returned as it is, the very same object, with no dial values laid
  // over it.
  EXPECT_EQ(ContextFrom(WithContext(dial, later)), later);
}

}  // namespace
}  // namespace quorlane::adapter
