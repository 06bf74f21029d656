#include "core/adapter/upstream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/adapter/inbound_context_helpers.h"
#include "tests/core/adapter/test_doubles.h"

namespace quorlane::adapter {
namespace {

using boost::asio::ip::make_address;
using network::Socksaddr;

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

template <typename T>
T RunTask(network::Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(UpstreamHandler, OlderFormFillsTheTemplateCopy) {
  InboundContext seen;
  std::string error_seen;
  auto handler = NewUpstreamHandler(
      Template(),
      [&](Context, network::ConnPtr, InboundContext m) -> network::Task<Error> {
        seen = m;
        co_return Error::New("handled");
      },
      [&](Context, network::PacketConnPtr, InboundContext m) -> network::Task<Error> {
        seen = m;
        co_return Error();
      },
      [&](Context, Error e) { error_seen = e.Text(); });
  for (const auto& c : AddressCases()) {
    Error err = RunTask(handler->NewConnection(Context(), nullptr, PlainMetadata{"socks5", c.source, c.destination}));
    EXPECT_EQ(err.Text(), "handled") << c.name;
    EXPECT_EQ(seen.Identity().inbound, "socks-in") << c.name;
    EXPECT_EQ(seen.Identity().source, c.want_source) << c.name;
    EXPECT_EQ(seen.destination, c.want_destination) << c.name;
    EXPECT_EQ(seen.protocol, "") << c.name;  // the protocol text is not taken
    seen = {};
    EXPECT_FALSE(RunTask(handler->NewPacketConnection(Context(), nullptr, PlainMetadata{"", c.source, c.destination})));
    EXPECT_EQ(seen.destination, c.want_destination) << c.name;
  }
  handler->NewError(Context(), Error::New("bad request"));
  EXPECT_EQ(error_seen, "bad request");
}

TEST(UpstreamHandler, ExFormAndContextForm) {
  InboundContext seen;
  bool closed = false;
  auto on_conn = [&](Context, network::ConnPtr, InboundContext m, CloseHandlerFunc on_close) {
    seen = m;
    on_close(Error());
  };
  auto on_packet = [&](Context, network::PacketConnPtr, InboundContext m, CloseHandlerFunc) { seen = m; };
  auto ex = NewUpstreamHandlerEx(Template(), on_conn, on_packet);
  auto from_context = NewUpstreamContextHandlerEx(on_conn, on_packet);
  Context ctx = WithContext(Context(), std::make_shared<InboundContext>(Template()));
  for (const auto& c : AddressCases()) {
    ex->NewConnectionEx(Context(), nullptr, c.source, c.destination, [&](Error) { closed = true; });
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(seen.Identity().source, c.want_source) << c.name;
    EXPECT_EQ(seen.destination, c.want_destination) << c.name;
    seen = {};
    from_context->NewPacketConnectionEx(ctx, nullptr, c.source, c.destination, nullptr);
    EXPECT_EQ(seen.Identity().inbound, "socks-in") << c.name;
    EXPECT_EQ(seen.Identity().source, c.want_source) << c.name;
    EXPECT_EQ(seen.destination, c.want_destination) << c.name;
  }
  // The context's own record is never changed.
  EXPECT_EQ(ContextFrom(ctx)->destination, kTemplateDestination);
  // Without a record in the context the template is empty.
  from_context->NewConnectionEx(Context(), nullptr, {}, kDestination, [](Error) {});
  EXPECT_EQ(seen.Identity().inbound, "");
  EXPECT_FALSE(seen.Identity().source.IsValid());
  EXPECT_EQ(seen.destination, kDestination);
}

class RecordingRouter : public Router {
 public:
  Error Close() override { return {}; }
  Error Start(StartStage) override { return {}; }
  void AppendTracker(std::shared_ptr<ConnectionTracker>) override {}
  std::vector<RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  void RouteConnectionEx(Context, network::ConnPtr, InboundContext m, CloseHandlerFunc) override {
    routed.push_back("stream " + m.Identity().inbound + " " + m.Identity().source.String() + " -> " +
                     m.destination.String());
  }
  void RoutePacketConnectionEx(Context, network::PacketConnPtr, InboundContext m, CloseHandlerFunc) override {
    routed.push_back("packet " + m.Identity().inbound + " " + m.Identity().source.String() + " -> " +
                     m.destination.String());
  }
  std::vector<std::string> routed;
};

TEST(UpstreamHandler, RouteFormHandsTheCopyToTheRouter) {
  auto router = std::make_shared<RecordingRouter>();
  auto handler = NewRouteContextHandlerEx(router);
  Context session = WithContext(Context(), std::make_shared<InboundContext>(Template()));
  handler->NewConnectionEx(session, nullptr, kSource, {}, nullptr);
  handler->NewPacketConnectionEx(session, nullptr, {}, kDestination, nullptr);
  std::vector<std::string> want = {
      "stream socks-in 192.168.1.2:5555 -> template.example:80",
      "packet socks-in 10.0.0.1:1000 -> example.org:443",
  };
  EXPECT_EQ(router->routed, want);
}

TEST(UpstreamMetadata, UnwrapsMappedAddresses) {
  InboundContext m;
  m.protocol = "tls";
  m.EditIdentity().source = Socksaddr(make_address("::ffff:192.0.2.7"), 40000);
  m.destination = Socksaddr(make_address("2001:db8::1"), 443);
  PlainMetadata plain = UpstreamMetadata(m);
  EXPECT_EQ(plain.protocol, "");
  EXPECT_TRUE(plain.source.Addr().is_v4());
  EXPECT_EQ(plain.source.String(), "192.0.2.7:40000");
  EXPECT_EQ(plain.destination.String(), "[2001:db8::1]:443");
  m.destination = kDestination;
  EXPECT_EQ(UpstreamMetadata(m).destination, kDestination);
}

}  // namespace
}  // namespace quorlane::adapter
