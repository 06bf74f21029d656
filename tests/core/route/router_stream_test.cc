// Routing a stream: the default outbound and rule outbounds, the tracker's
// view, refusals with their texts and levels, bypass and detour.
#include "tests/core/route/router_fixture.h"

#include <future>

#include "core/route/route_legacy.h"

namespace quorlane::route {
namespace {

using namespace routertest;

// Without rules a stream leaves through the default outbound: bytes intact
// both ways through the tracker, the callback once and clean, no
// descriptor left behind.
TEST_F(RouterTest, StreamTakesDefaultOutboundThroughTrackers) {
  MakeRouter();
  PosixListener server;
  const int fds_before = CountFds();
  CloseLog closed;
  auto [client, conn] = Accept();
  Route(conn, Metadata(server.addr()), closed);
  conn.reset();
  int upstream = server.Accept();
  ASSERT_GE(upstream, 0);

  const std::string up = Pattern(300000, 1), down = Pattern(200000, 2);
  auto peer = std::async(std::launch::async, [&] {
    std::string got;
    bool eof = ReadToEnd(upstream, got);
    bool wrote = WriteAll(upstream, down);
    ::close(upstream);
    return std::make_pair(eof && wrote, got);
  });
  ASSERT_TRUE(WriteAll(client, up));
  ::shutdown(client, SHUT_WR);
  std::string got_down;
  EXPECT_TRUE(ReadToEnd(client, got_down));
  auto [peer_ok, got_up] = peer.get();
  ::close(client);

  EXPECT_TRUE(peer_ok);
  EXPECT_TRUE(got_up == up) << got_up.size();
  EXPECT_TRUE(got_down == down) << got_down.size();
  ASSERT_TRUE(closed.Wait());
  io_.Drain();
  EXPECT_EQ(closed.calls, 1);
  EXPECT_FALSE(closed.first) << closed.first.Text();
  EXPECT_EQ(tracker_->routed.load(), 1);
  EXPECT_EQ(tracker_->network, "tcp");
  EXPECT_EQ(tracker_->outbound_tag, "direct");
  EXPECT_EQ(tracker_->read.load(), up.size());
  EXPECT_EQ(tracker_->written.load(), down.size());
  io_.TrimPools();
  EXPECT_EQ(CountFds(), fds_before) << ListFds();
}

// A route rule picks its outbound by tag.
TEST_F(RouterTest, RouteRuleChoosesItsOutbound) {
  outbounds_->Add(std::make_shared<adapter::testing::PlainOutbound>("unused"));
  outbounds_->SetDefault("unused");
  MakeRouter({RouteAction("route", "direct")});
  PosixListener server;
  CloseLog closed;
  auto [client, conn] = Accept();
  Route(conn, Metadata(server.addr()), closed);
  int upstream = server.Accept();
  ASSERT_GE(upstream, 0);
  EXPECT_EQ(tracker_->outbound_tag, "direct");
  ::close(upstream);
  ::close(client);
  ASSERT_TRUE(closed.Wait());
  EXPECT_TRUE(logger_->Lines().front().text == "match[0] all => route(direct)");
}

struct RefusalCase {
  std::string name = {};
  std::string destination_domain = {};  // empty: a loopback address
  std::string detour = {}, last_inbound = {};
  std::vector<adapter::RuleActionPtr> actions = {};
  std::string default_outbound = "direct";
  std::string text = {};
  log::Level level = log::kLevelError;
};

class RefusalTest : public RouterTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused stream is closed, its routing ends with the refusal, and the
// refusal is logged at its level; the tracker never sees it.
TEST_P(RefusalTest, RefusesWithItsText) {
  const RefusalCase& c = GetParam();
  inbounds_->Add(std::make_shared<PlainInbound>("plain"));
  outbounds_->Add(std::make_shared<UdpOnlyOutbound>("udp-only"));
  outbounds_->SetDefault(c.default_outbound);
  MakeRouter(c.actions);
  auto md = Metadata(c.destination_domain.empty() ? network::Socksaddr(asio::ip::make_address("127.0.0.1"), 9)
                                                  : network::Socksaddr::FromFqdn(c.destination_domain, 443));
  md.EditIdentity().inbound_detour = c.detour;
  md.EditIdentity().last_inbound = c.last_inbound;
  auto [client, conn] = Accept();
  Error ended = RouteToEnd(conn, md);
  io_.Drain();
  EXPECT_EQ(ended.Text(), c.text);
  EXPECT_TRUE(Ended(client)) << "the refused stream was left open";
  ::close(client);
  EXPECT_EQ(tracker_->routed.load(), 0);
  EXPECT_TRUE(loopback_->Dialed().empty());
  auto lines = logger_->Lines();
  ASSERT_FALSE(lines.empty());
  const std::string want = c.level == log::kLevelDebug ? "connection closed: " + c.text : c.text;
  EXPECT_EQ(lines.back().text, want);
  EXPECT_EQ(lines.back().level, c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Router, RefusalTest,
    ::testing::Values(
        RefusalCase{.name = "multiplex",
                    .destination_domain = std::string(kMultiplexDestination),
                    .text = "global multiplex is deprecated since quorlane v1.7.0, enable multiplex in Inbound "
                            "fields instead."},
        RefusalCase{.name = "v2ray_multiplex",
                    .destination_domain = std::string(kV2RayMultiplexDestination),
                    .text = "global multiplex (v2ray legacy) not supported since quorlane v1.7.0."},
        RefusalCase{.name = "legacy_uot",
                    .destination_domain = std::string(kLegacyUoTDestination),
                    .text = "global UoT (legacy) not supported since quorlane v1.7.0."},
        RefusalCase{.name = "uot",
                    .destination_domain = std::string(kUoTDestination),
                    .text = "global UoT not supported since quorlane v1.7.0."},
        RefusalCase{.name = "detour_loop", .detour = "in", .last_inbound = "in", .text = "routing loop on detour: in"},
        RefusalCase{.name = "detour_missing", .detour = "gone", .text = "inbound detour not found: gone"},
        RefusalCase{
            .name = "detour_not_injectable", .detour = "plain", .text = "inbound detour is not TCP injectable: plain"},
        RefusalCase{.name = "default_lacks_tcp",
                    .default_outbound = "udp-only",
                    .text = "TCP is not supported by default outbound: udp-only"},
        RefusalCase{.name = "rule_outbound_lacks_tcp",
                    .actions = {RouteAction("route", "udp-only")},
                    .text = "TCP is not supported by outbound: udp-only"},
        RefusalCase{.name = "rule_outbound_missing",
                    .actions = {RouteAction("route", "gone")},
                    .text = "outbound not found: gone"},
        RefusalCase{.name = "reject_reply",
                    .actions = {RejectAction("reply")},
                    .text = "reject method `reply` is not supported for TCP connections"},
        RefusalCase{.name = "reject_default",
                    .actions = {RejectAction("default")},
                    .text = "rejected",
                    .level = log::kLevelDebug}),
    [](const auto& info) { return info.param.name; });

// A bypass without an outbound does not decide a routed flow: the next
// rule or the default outbound does.
TEST_F(RouterTest, BypassWithoutOutboundIsPassedOver) {
  MakeRouter({RouteAction("bypass", ""), RejectAction("default")});
  auto [client, conn] = Accept();
  Error ended = RouteToEnd(conn, Metadata(network::Socksaddr(asio::ip::make_address("127.0.0.1"), 9)));
  EXPECT_EQ(ended.Text(), "rejected");
  ::close(client);
}

// A detour hands the stream to the inbound named, with the record moved
// on to it, routes nothing itself and ends as the inbound's hand-over does.
TEST_F(RouterTest, DetourHandsStreamToInbound) {
  auto target = std::make_shared<InjectableInbound>("next");
  inbounds_->Add(target);
  MakeRouter();
  auto md = Metadata(network::Socksaddr::FromFqdn(std::string(kUoTDestination), 443));
  md.EditIdentity().inbound_detour = "next";
  auto [client, conn] = Accept();
  Error ended = RouteToEnd(conn, md);
  EXPECT_EQ(ended.Text(), "kept");
  std::lock_guard lock(target->mu);
  ASSERT_EQ(target->got.size(), 1u);
  EXPECT_EQ(target->got[0].Identity().inbound, "next");
  EXPECT_EQ(target->got[0].Identity().last_inbound, "in");
  EXPECT_EQ(target->got[0].Identity().inbound_detour, "");
  EXPECT_EQ(tracker_->routed.load(), 0);
  target->conns.clear();
  ::close(client);
}

}  // namespace
}  // namespace quorlane::route
