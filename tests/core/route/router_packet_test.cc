// Routing a UDP flow: the default outbound to a real echo server and the
// refusals a flow gets.
#include "tests/core/route/router_fixture.h"

#include "core/route/route_legacy.h"

namespace quorlane::route {
namespace {

using namespace routertest;

// A UDP flow leaves through the default outbound to a real echo server and
// its reply comes back from the address the client sent to.
TEST_F(RouterTest, PacketFlowTakesDefaultOutbound) {
  MakeRouter();
  UdpEcho echo;
  auto flow = std::make_shared<FlowConn>(io_.executor());
  CloseLog closed;
  Route(flow, Metadata(echo.addr()), closed);
  flow->Push("ping", echo.addr());
  ASSERT_TRUE(flow->WaitReply());
  EXPECT_EQ(flow->Reply().first, "ping");
  EXPECT_EQ(flow->Reply().second, echo.addr());
  EXPECT_EQ(tracker_->network, "udp");
  (void)flow->Close();
  ASSERT_TRUE(closed.Wait());
  EXPECT_EQ(closed.calls, 1);
}

struct PacketRefusalCase {
  std::string name = {};
  std::vector<adapter::RuleActionPtr> actions = {};
  std::string default_outbound = "direct";
  std::string text = {};
  std::string log = text;
};

class PacketRefusalTest : public RouterTest, public ::testing::WithParamInterface<PacketRefusalCase> {};

// A refused flow is closed and the routing ends with the refusal.
TEST_P(PacketRefusalTest, RefusesWithItsText) {
  const PacketRefusalCase& c = GetParam();
  outbounds_->Add(std::make_shared<TcpOnlyOutbound>("tcp-only"));
  outbounds_->SetDefault(c.default_outbound);
  MakeRouter(c.actions);
  auto flow = std::make_shared<FlowConn>(io_.executor());
  Error ended = RouteToEnd(flow, Metadata(network::Socksaddr::FromFqdn(std::string(kUoTDestination), 53)));
  EXPECT_EQ(ended.Text(), c.text);
  EXPECT_EQ(tracker_->routed.load(), 0);
  bool read_failed = io_.Run([&]() -> network::Task<bool> {
    auto buffer = network::Buffer::Get(64);
    co_return !(co_await flow->ReadPacket(buffer)).ok();
  });
  EXPECT_TRUE(read_failed) << "the refused flow was left open";
  EXPECT_EQ(logger_->Lines().back().text, c.log);
}

INSTANTIATE_TEST_SUITE_P(Router, PacketRefusalTest,
                         ::testing::Values(PacketRefusalCase{.name = "default_lacks_udp",
                                                             .default_outbound = "tcp-only",
                                                             .text = "UDP is not supported by outbound: tcp-only"},
                                           PacketRefusalCase{
                                               .name = "reject_reply",
                                               .actions = {RejectAction("reply")},
                                               .text = "reject method `reply` is not supported for UDP connections"},
                                           PacketRefusalCase{.name = "reject_default",
                                                             .actions = {RejectAction("default")},
                                                             .text = "rejected",
                                                             .log = "connection closed: rejected"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorlane::route
