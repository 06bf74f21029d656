/*
 * Runs flows through a handler built from a template context and records the context that reaches
 * the callbacks. Addresses given with a flow win, and unset ones come from the template. One
 * handler serves all cases, so an address that leaked from one flow into the template would show
 * up in the next case.
 */
#include "core/adapter/upstream.h"

#include <gtest/gtest.h>

#include "tests/core/adapter/test_doubles.h"

namespace quorlane::adapter {
namespace {

using boost::asio::ip::make_address;
using network::Socksaddr;

// All four addresses differ, so a mix-up of source and destination or of flow and template cannot
// pass unnoticed.
const Socksaddr kTemplateSource(make_address("10.0.0.1"), 1000);
const Socksaddr kTemplateDestination = Socksaddr::FromFqdn("template.example", 80);
const Socksaddr kSource(make_address("192.168.1.2"), 5555);
const Socksaddr kDestination = Socksaddr::FromFqdn("example.org", 443);

InboundContext Template() {
  InboundContext m;
  m.EditIdentity().inbound = "socks-in";
  m.EditIdentity().source = kTemplateSource;
  m.destination = kTemplateDestination;
  return m;
}

// Which addresses a handler saw, for each combination of set and unset
// arguments.
struct AddressCase {
  std::string name;
  Socksaddr source, destination;
  Socksaddr want_source, want_destination;
};

std::vector<AddressCase> AddressCases() {
  return {
      {"both set", kSource, kDestination, kSource, kDestination},
      {"destination unset", kSource, {}, kSource, kTemplateDestination},
      {"source unset", {}, kDestination, kTemplateSource, kDestination},
      {"none set", {}, {}, kTemplateSource, kTemplateDestination},
  };
}

// A task that ends with an empty Error, which means success.
network::Task<Error> Ended() { co_return Error{}; }

// The handlers are called as the flow is handed over, before anything
// awaits what they return.
TEST(UpstreamHandler, FillsTheTemplateCopy) {
  InboundContext seen;
  // A plain function, not a coroutine: it fills seen during the call, even though the returned
  // task is dropped.
  auto on_stream = [&](Context, network::ConnPtr, InboundContext m) {
    seen = m;
    return Ended();
  };
  auto on_packet = [&](Context, network::PacketConnPtr, InboundContext m) {
    seen = m;
    return Ended();
  };
  auto handler = NewUpstreamHandler(Template(), on_stream, on_packet);
  for (const auto& c : AddressCases()) {
    (void)handler->NewStream(Context(), nullptr, {c.source, c.destination, nullptr});
    EXPECT_EQ(seen.Identity().inbound, "socks-in") << c.name;
    EXPECT_EQ(seen.Identity().source, c.want_source) << c.name;
    EXPECT_EQ(seen.destination, c.want_destination) << c.name;
    // Cleared so the packet checks cannot pass on what the stream callback left behind.
    seen = {};
    (void)handler->NewPacketFlow(Context(), nullptr, {c.source, c.destination, nullptr});
    EXPECT_EQ(seen.Identity().source, c.want_source) << c.name;
    EXPECT_EQ(seen.destination, c.want_destination) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::adapter
