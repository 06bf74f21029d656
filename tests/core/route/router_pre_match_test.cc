// A TUN flow pre-matched before its stack accepted it is routed on from
// where pre-matching stopped: a decided walk is not walked again (nor its
// route options applied twice), a walk stopped at a sniff rule sniffs
// when the flow is routed, and a refusal gives no record to route.
#include "tests/core/route/router_fixture.h"

#include "tests/core/common/sniff/sniff_test_util.h"

namespace quorlane::route {
namespace {

using namespace routertest;

// Matches every flow and counts how often it was asked.
class CountingRule : public ActionRule {
 public:
  using ActionRule::ActionRule;
  bool Match(const adapter::InboundContext& metadata, adapter::RuleWalk& walk) const override {
    ++calls;
    return ActionRule::Match(metadata, walk);
  }
  mutable std::atomic<int> calls{0};
};

adapter::InboundContext TunFlow(network::Socksaddr destination, constant::Network network) {
  adapter::InboundContext md;
  md.EditIdentity().inbound = "tun-in";
  md.EditIdentity().inbound_type = "tun";
  md.EditIdentity().network = network;
  md.EditIdentity().source = network::Socksaddr::FromHost("127.0.0.1", 40000);
  md.destination = destination;
  return md;
}

class RouterPreMatchTest : public RouterTest {
 protected:
  // Routes a new client connection with the pre-matched record and
  // relays one line from it to `server`, which must get it whole; the
  // flow must end cleanly.
  void RoutesALine(std::shared_ptr<adapter::PreMatchedFlow> flow, PosixListener& server) {
    CloseLog closed;
    auto [client, conn] = Accept();
    Route(conn, adapter::TakePreMatched(std::move(flow)), closed);
    conn.reset();
    ASSERT_TRUE(WriteAll(client, "line\n"));
    int upstream = server.Accept();
    ASSERT_GE(upstream, 0);
    ::shutdown(client, SHUT_WR);
    std::string got;
    EXPECT_TRUE(ReadToEnd(upstream, got));
    EXPECT_EQ(got, "line\n");
    ::close(upstream);
    ::close(client);
    ASSERT_TRUE(closed.Wait());
    EXPECT_FALSE(closed.first) << closed.first.Text();
  }
};

TEST_F(RouterPreMatchTest, PreMatchedStreamIsNotWalkedAgain) {
  outbounds_->Add(std::make_shared<adapter::testing::PlainOutbound>("unused"));
  outbounds_->SetDefault("unused");
  auto options = std::make_shared<adapter::RuleActionRouteOptions>();
  options->options.override_port = 1;  // replaced by the route rule's own below
  auto route = std::make_shared<adapter::RuleActionRoute>();
  route->outbound = "direct";
  PosixListener server;
  route->options.override_port = server.addr().Port();
  std::vector<std::shared_ptr<CountingRule>> rules = {std::make_shared<CountingRule>(options),
                                                       std::make_shared<CountingRule>(route)};
  auto next = std::make_shared<size_t>(0);
  router_ = std::make_shared<Router>(ctx_, logger_,
                                     [rules, next](const Context&, log::ContextLoggerPtr, const option::Rule&,
                                                   bool) -> Result<adapter::RulePtr> { return adapter::RulePtr(rules[(*next)++]); });
  ASSERT_FALSE(router_->Initialize(std::vector<option::Rule>(rules.size()), {}));
  router_->AppendTracker(tracker_);

  auto destination = server.addr().WithPort(9);
  adapter::PreMatchResult pre = router_->PreMatch(TunFlow(destination, constant::Network::kTCP), nullptr, {}, false);
  ASSERT_FALSE(pre.err) << pre.err.Text();
  ASSERT_TRUE(pre.flow);
  EXPECT_TRUE(pre.flow->walk.done);

  RoutesALine(std::move(pre.flow), server);
  for (const auto& rule : rules) EXPECT_EQ(rule->calls.load(), 1);
  EXPECT_EQ(tracker_->outbound_tag, "direct");
  // Routing still prints the lines of the rules the flow matched.
  EXPECT_TRUE(Logged("match[0] all => "));
  EXPECT_TRUE(Logged("match[1] all => route(direct"));
}

TEST_F(RouterPreMatchTest, PreMatchStoppedAtSniffSniffsWhenRouted) {
  adapter::SnifferTable table;
  table.tls_client_hello = [](const Context&, adapter::SniffResult& m, std::span<const std::byte> data) -> Error {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (text != "line\n") return Error::New("not a line");
    m.protocol = "line";
    m.domain = "sniffed.test";
    return {};
  };
  struct Restore {
    adapter::SnifferTable saved = adapter::Sniffers();
    ~Restore() { adapter::SetSnifferTable(saved); }
  } restore;
  adapter::SetSnifferTable(table);
  outbounds_->Add(std::make_shared<adapter::testing::PlainOutbound>("unused"));
  outbounds_->SetDefault("unused");
  MakeRuleRouter({R"({"port": 8001, "action": "reject"})", R"({"action": "sniff", "sniffer": "tls"})",
                  R"({"domain": "sniffed.test", "outbound": "direct"})"});
  PosixListener server;

  // A refusal is decided at the stack and leaves nothing to route.
  adapter::PreMatchResult refused =
      router_->PreMatch(TunFlow(server.addr().WithPort(8001), constant::Network::kTCP), nullptr, {}, false);
  EXPECT_TRUE(adapter::IsRejected(refused.err)) << refused.err.Text();
  EXPECT_FALSE(refused.flow);

  adapter::PreMatchResult pre = router_->PreMatch(TunFlow(server.addr(), constant::Network::kTCP), nullptr, {}, false);
  ASSERT_FALSE(pre.err) << pre.err.Text();
  ASSERT_TRUE(pre.flow);
  EXPECT_FALSE(pre.flow->walk.done);
  EXPECT_EQ(pre.flow->walk.next, 1u);
  RoutesALine(std::move(pre.flow), server);
  EXPECT_TRUE(Logged("sniffed protocol: line, domain: sniffed.test"));
  EXPECT_EQ(tracker_->outbound_tag, "direct");
}

}  // namespace
}  // namespace quorlane::route
