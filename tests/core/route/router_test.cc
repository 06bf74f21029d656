#include "core/route/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/common/network/counting.h"
#include "core/common/sniff/register.h"
#include "core/common/service/registry.h"
#include "core/route/conn.h"
#include "core/route/route_legacy.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/adapter/test_doubles.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/sniff/sniff_test_util.h"
#include "tests/core/route/flow_test_util.h"
#include "tests/core/route/rule/rule_test_util.h"

namespace quorlane::route {
namespace {

namespace asio = boost::asio;
using namespace nettest;
using network::ConnPtr;

// Counts what passes through it, the way the controller's tracker does.
class CountingTracker : public adapter::ConnectionTracker {
 public:
  ConnPtr RoutedConnection(const Context&, ConnPtr conn, const adapter::InboundContext& metadata, adapter::RulePtr,
                           std::shared_ptr<adapter::Outbound> outbound) override {
    Note(metadata, outbound);
    return std::make_shared<network::CountingConn>(
        conn, [this](size_t n) { read += n; }, [this](size_t n) { written += n; });
  }
  network::PacketConnPtr RoutedPacketConnection(const Context&, network::PacketConnPtr conn,
                                                const adapter::InboundContext& metadata, adapter::RulePtr,
                                                std::shared_ptr<adapter::Outbound> outbound) override {
    Note(metadata, outbound);
    return conn;
  }
  std::atomic<uint64_t> read{0}, written{0};
  std::atomic<int> routed{0};
  std::string network, outbound_tag;

 private:
  void Note(const adapter::InboundContext& metadata, const std::shared_ptr<adapter::Outbound>& outbound) {
    ++routed;
    network = metadata.network;
    outbound_tag = outbound ? outbound->Tag() : "";
  }
};

// A rule that matches every flow with the given action.
class ActionRule : public adapter::Rule {
 public:
  explicit ActionRule(adapter::RuleActionPtr action) : action_(std::move(action)) {}
  bool Match(adapter::InboundContext&) const override { return true; }
  std::string Type() const override { return "default"; }
  adapter::RuleActionPtr Action() const override { return action_; }
  std::string String() const override { return "all"; }
  Error Start() override { return {}; }
  Error Close() override { return {}; }

 private:
  adapter::RuleActionPtr action_;
};

adapter::RuleActionPtr RouteAction(const std::string& type, std::string outbound) {
  if (type == "bypass") {
    auto action = std::make_shared<adapter::RuleActionBypass>();
    action->outbound = std::move(outbound);
    return action;
  }
  auto action = std::make_shared<adapter::RuleActionRoute>();
  action->outbound = std::move(outbound);
  return action;
}

adapter::RuleActionPtr RejectAction(std::string method) {
  auto action = std::make_shared<adapter::RuleActionReject>();
  action->method = std::move(method);
  action->no_drop = true;
  return action;
}

// An inbound that takes nothing handed over.
class PlainInbound : public adapter::Inbound {
 public:
  explicit PlainInbound(std::string tag) : tag_(std::move(tag)) {}
  std::string Type() const override { return "plain"; }
  std::string Tag() const override { return tag_; }
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }

 private:
  std::string tag_;
};

// An inbound that keeps the streams handed over by a detour.
class InjectableInbound : public PlainInbound, public adapter::TCPInjectableInbound {
 public:
  using PlainInbound::PlainInbound;
  void NewConnectionEx(Context, ConnPtr conn, adapter::InboundContext metadata, adapter::CloseHandlerFunc) override {
    std::lock_guard lock(mu);
    got.push_back(metadata);
    conns.push_back(std::move(conn));
  }
  std::mutex mu;
  std::vector<adapter::InboundContext> got;
  std::vector<ConnPtr> conns;
};

class UdpOnlyOutbound : public adapter::testing::PlainOutbound {
 public:
  using PlainOutbound::PlainOutbound;
  std::vector<std::string> Network() const override { return {"udp"}; }
};

class TcpOnlyOutbound : public adapter::testing::PlainOutbound {
 public:
  using PlainOutbound::PlainOutbound;
  std::vector<std::string> Network() const override { return {"tcp"}; }
};

// True when the peer closed or reset the stream within 5 s.
bool Ended(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char byte;
  return ::read(fd, &byte, 1) <= 0;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : acceptor_(io_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    service::Register<adapter::OutboundManager>(ctx_, outbounds_);
    service::Register<adapter::InboundManager>(ctx_, inbounds_);
    service::Register<adapter::ConnectionManager>(ctx_, connections_);
    outbounds_->Add(loopback_);
    outbounds_->SetDefault("direct");
  }
  ~RouterTest() override {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  // A router whose route rules match everything with these actions.
  void MakeRouter(std::vector<adapter::RuleActionPtr> actions = {}) {
    auto next = std::make_shared<size_t>(0);
    router_ = std::make_shared<Router>(
        ctx_, logger_,
        [actions, next](const Context&, log::ContextLoggerPtr, const option::Rule&, bool) -> Result<adapter::RulePtr> {
          return adapter::RulePtr(std::make_shared<ActionRule>(actions[(*next)++]));
        });
    ASSERT_FALSE(router_->Initialize(std::vector<option::Rule>(actions.size()), {}));
    router_->AppendTracker(tracker_);
  }

  // A router built by the rule engine from JSON rules, started.
  void MakeRuleRouter(std::vector<const char*> rules) {
    std::vector<option::Rule> options;
    for (const char* text : rules) {
      auto rule = rule::testing::DecodeAs<option::Rule>(option::testing::SectionContext(), text);
      ASSERT_TRUE(rule) << text;
      options.push_back(*rule);
    }
    router_ = std::make_shared<Router>(ctx_, logger_, rule::NewRule);
    ASSERT_FALSE(router_->Initialize(options, {}));
    ASSERT_FALSE(router_->Start(adapter::StartStage::kPostStart));
    router_->AppendTracker(tracker_);
  }
  bool Logged(const std::string& text) {
    for (const auto& line : logger_->Texts())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Connects a client and returns it with the accepted side.
  std::pair<int, ConnPtr> Accept() {
    int client = PosixConnect(acceptor_.local_endpoint().port());
    auto conn = io_.Run([&]() -> network::Task<ConnPtr> {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      co_return network::TcpConn::Make(std::move(socket));
    });
    return {client, conn};
  }

  adapter::InboundContext Metadata(network::Socksaddr destination) {
    adapter::InboundContext md;
    md.inbound = "in";
    md.destination = destination;
    return md;
  }

  IoThread io_;
  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<adapter::testing::FakeOutboundManager> outbounds_ =
      std::make_shared<adapter::testing::FakeOutboundManager>();
  std::shared_ptr<adapter::testing::FakeInboundManager> inbounds_ =
      std::make_shared<adapter::testing::FakeInboundManager>();
  std::shared_ptr<ConnectionManager> connections_ = std::make_shared<ConnectionManager>();
  std::shared_ptr<LoopbackOutbound> loopback_ = std::make_shared<LoopbackOutbound>();
  std::shared_ptr<CountingTracker> tracker_ = std::make_shared<CountingTracker>();
  std::shared_ptr<quorlane::testing::CaptureLogger> logger_ = std::make_shared<quorlane::testing::CaptureLogger>();
  std::shared_ptr<Router> router_;
  asio::ip::tcp::acceptor acceptor_;
};

// Without rules a stream leaves through the default outbound: bytes intact
// both ways through the tracker, the callback once and clean, no
// descriptor left behind.
TEST_F(RouterTest, StreamTakesDefaultOutboundThroughTrackers) {
  MakeRouter();
  PosixListener server;
  const int fds_before = CountFds();
  CloseLog closed;
  auto [client, conn] = Accept();
  router_->RouteConnectionEx(ctx_, conn, Metadata(server.addr()), closed.Handler());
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
  router_->RouteConnectionEx(ctx_, conn, Metadata(server.addr()), closed.Handler());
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

// A refused stream is closed, its callback gets the refusal once before
// the call returns (no rule needs a wait), and the refusal is logged at its
// level; the tracker never sees it.
TEST_P(RefusalTest, RefusesWithItsText) {
  const RefusalCase& c = GetParam();
  inbounds_->Add(std::make_shared<PlainInbound>("plain"));
  outbounds_->Add(std::make_shared<UdpOnlyOutbound>("udp-only"));
  outbounds_->SetDefault(c.default_outbound);
  MakeRouter(c.actions);
  auto md = Metadata(c.destination_domain.empty() ? network::Socksaddr(asio::ip::make_address("127.0.0.1"), 9)
                                                  : network::Socksaddr::FromFqdn(c.destination_domain, 443));
  md.inbound_detour = c.detour;
  md.last_inbound = c.last_inbound;
  CloseLog closed;
  auto [client, conn] = Accept();
  router_->RouteConnectionEx(ctx_, conn, md, closed.Handler());
  EXPECT_EQ(closed.calls, 1);
  ASSERT_TRUE(closed.Wait());
  io_.Drain();
  EXPECT_EQ(closed.first.Text(), c.text);
  EXPECT_EQ(closed.calls, 1);
  EXPECT_TRUE(Ended(client)) << "the refused stream was left open";
  ::close(client);
  EXPECT_EQ(tracker_->routed.load(), 0);
  EXPECT_TRUE(loopback_->dialed.empty());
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
  CloseLog closed;
  auto [client, conn] = Accept();
  router_->RouteConnectionEx(ctx_, conn, Metadata(network::Socksaddr(asio::ip::make_address("127.0.0.1"), 9)),
                             closed.Handler());
  EXPECT_EQ(closed.calls, 1);
  ASSERT_TRUE(closed.Wait());
  EXPECT_EQ(closed.first.Text(), "rejected");
  ::close(client);
}

// A detour hands the stream to the inbound named, with the record moved
// on to it, and routes nothing itself.
TEST_F(RouterTest, DetourHandsStreamToInbound) {
  auto target = std::make_shared<InjectableInbound>("next");
  inbounds_->Add(target);
  MakeRouter();
  auto md = Metadata(network::Socksaddr::FromFqdn(std::string(kUoTDestination), 443));
  md.inbound_detour = "next";
  CloseLog closed;
  auto [client, conn] = Accept();
  router_->RouteConnectionEx(ctx_, conn, md, closed.Handler());
  io_.Drain();
  std::lock_guard lock(target->mu);
  ASSERT_EQ(target->got.size(), 1u);
  EXPECT_EQ(target->got[0].inbound, "next");
  EXPECT_EQ(target->got[0].last_inbound, "in");
  EXPECT_EQ(target->got[0].inbound_detour, "");
  EXPECT_EQ(closed.calls, 0);
  EXPECT_EQ(tracker_->routed.load(), 0);
  target->conns.clear();
  ::close(client);
}

// A UDP flow leaves through the default outbound to a real echo server and
// its reply comes back from the address the client sent to.
TEST_F(RouterTest, PacketFlowTakesDefaultOutbound) {
  MakeRouter();
  UdpEcho echo;
  auto flow = std::make_shared<FlowConn>(io_.executor());
  CloseLog closed;
  router_->RoutePacketConnectionEx(ctx_, flow, Metadata(echo.addr()), closed.Handler());
  flow->Push("ping", echo.addr());
  ASSERT_TRUE(flow->WaitReply());
  EXPECT_EQ(flow->Reply().first, "ping");
  EXPECT_EQ(flow->Reply().second, echo.addr());
  EXPECT_EQ(tracker_->network, "udp");
  flow->Close();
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

// A refused flow is closed and called back before the call returns.
TEST_P(PacketRefusalTest, RefusesWithItsText) {
  const PacketRefusalCase& c = GetParam();
  outbounds_->Add(std::make_shared<TcpOnlyOutbound>("tcp-only"));
  outbounds_->SetDefault(c.default_outbound);
  MakeRouter(c.actions);
  auto flow = std::make_shared<FlowConn>(io_.executor());
  CloseLog closed;
  router_->RoutePacketConnectionEx(ctx_, flow, Metadata(network::Socksaddr::FromFqdn(std::string(kUoTDestination), 53)),
                                   closed.Handler());
  EXPECT_EQ(closed.calls, 1);
  ASSERT_TRUE(closed.Wait());
  EXPECT_EQ(closed.first.Text(), c.text);
  EXPECT_EQ(closed.calls, 1);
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

// Without the rule engine configured rules keep their place, match
// nothing (so the default outbound takes every connection), and say so.
TEST(RouterInitializeTest, RulesWithoutTheEngineMatchNothing) {
  auto logger = std::make_shared<quorlane::testing::CaptureLogger>();
  auto router = std::make_shared<Router>(service::ContextWithRegistry(Context::Background()), logger);
  std::vector<option::Rule> rules(2);
  rules[1].default_options.action = "reject";
  ASSERT_FALSE(router->Initialize(rules, {}));
  ASSERT_EQ(router->Rules().size(), 2u);
  adapter::InboundContext md;
  EXPECT_FALSE(router->Rules()[1]->Match(md));
  EXPECT_EQ(router->Rules()[1]->Action()->Type(), "reject");
  EXPECT_EQ(logger->Texts().back(),
            "route rules are not available in this build: 2 rules match nothing and every connection takes the "
            "default outbound");
  std::vector<option::RuleSet> sets(2);
  sets[0].tag = sets[1].tag = "geo";
  EXPECT_EQ(router->Initialize({}, sets).Text(), "duplicate rule-set tag: geo");
}

// A sniffer that knows lines "HELLO <name>\n" and needs more data until
// the line ends.
Error HelloSniffer(const Context&, adapter::InboundContext& m, std::span<const std::byte> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (!text.starts_with("HELLO ")) return Error::New("not hello");
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return adapter::ErrSniffNeedMoreData();
  m.protocol = "hello";
  m.domain = std::string(text.substr(6, end - 6));
  return {};
}

class SnifferTableGuard {
 public:
  explicit SnifferTableGuard(const adapter::SnifferTable& table) : saved_(adapter::Sniffers()) {
    adapter::SetSnifferTable(table);
  }
  ~SnifferTableGuard() { adapter::SetSnifferTable(saved_); }

 private:
  adapter::SnifferTable saved_;
};

// The sniffed name picks the rule; the bytes read while sniffing reach the
// upstream in order, also when the sniffer needed a second read.
TEST_F(RouterTest, SniffedDomainPicksTheRuleAndBytesAreReplayed) {
  adapter::SnifferTable table;
  table.tls_client_hello = HelloSniffer;
  SnifferTableGuard guard(table);
  outbounds_->Add(std::make_shared<adapter::testing::PlainOutbound>("unused"));
  outbounds_->SetDefault("unused");
  MakeRuleRouter({R"({"action":"sniff","sniffer":"tls","timeout":"2s"})", R"({"action":"sniff"})",
                  R"({"domain":"sniffed.test","outbound":"direct"})"});
  PosixListener server;
  CloseLog closed;
  auto [client, conn] = Accept();
  ASSERT_TRUE(WriteAll(client, "HELLO sniff"));
  router_->RouteConnectionEx(ctx_, conn, Metadata(server.addr()), closed.Handler());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WriteAll(client, "ed.test\npayload"));
  int upstream = server.Accept();
  ASSERT_GE(upstream, 0);
  ::shutdown(client, SHUT_WR);
  std::string got;
  EXPECT_TRUE(ReadToEnd(upstream, got));
  EXPECT_EQ(got, "HELLO sniffed.test\npayload");
  ::close(upstream);
  ::close(client);
  ASSERT_TRUE(closed.Wait());
  EXPECT_TRUE(Logged("sniffed protocol: hello, domain: sniffed.test"));
  EXPECT_TRUE(Logged("duplicate sniff skipped"));
}

// With the build's own sniffers, a ClientHello that curl sent for
// name.test, arriving in two pieces, picks the rule for that name.
TEST_F(RouterTest, RealSniffersRouteByTheServerName) {
  SnifferTableGuard guard(adapter::Sniffers());
  sniff::RegisterSniffers();
  outbounds_->Add(std::make_shared<adapter::testing::PlainOutbound>("unused"));
  outbounds_->SetDefault("unused");
  MakeRuleRouter({R"({"action":"sniff"})", R"({"domain":"name.test","outbound":"direct"})"});
  const auto hello = snifftest::Fixture("tls_curl");
  ASSERT_GT(hello.size(), 100u);
  const std::string bytes(reinterpret_cast<const char*>(hello.data()), hello.size());
  PosixListener server;
  CloseLog closed;
  auto [client, conn] = Accept();
  ASSERT_TRUE(WriteAll(client, bytes.substr(0, 60)));
  router_->RouteConnectionEx(ctx_, conn, Metadata(server.addr()), closed.Handler());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(WriteAll(client, bytes.substr(60)));
  int upstream = server.Accept();
  ASSERT_GE(upstream, 0);
  ::shutdown(client, SHUT_WR);
  std::string got;
  EXPECT_TRUE(ReadToEnd(upstream, got));
  EXPECT_EQ(got, bytes);
  ::close(upstream);
  ::close(client);
  ASSERT_TRUE(closed.Wait());
  EXPECT_TRUE(Logged("sniffed protocol: tls, domain: name.test"));
}

// A DNS router double for the resolve action.
class LookupDNSRouter final : public adapter::DNSRouter {
 public:
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  network::Task<Result<adapter::DNSMessage>> Exchange(Context, adapter::DNSMessage, adapter::DNSQueryOptions) override {
    co_return Error::New("unused");
  }
  network::Task<Result<std::vector<asio::ip::address>>> Lookup(Context ctx, std::string domain,
                                                               adapter::DNSQueryOptions options) override {
    auto carried = adapter::ContextFrom(ctx);
    looked_up = domain + (carried ? " carried " + carried->destination.String() : "");
    strategy = options.strategy;
    if (fail) co_return Error::New("lookup failed");
    co_return std::vector<asio::ip::address>{asio::ip::make_address("10.9.9.9")};
  }
  void ClearCache() override {}
  std::string looked_up;
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool fail = false;
};

// The resolved addresses feed the IP rules that follow.
TEST_F(RouterTest, ResolvedAddressesFeedLaterRules) {
  auto dns = std::make_shared<LookupDNSRouter>();
  service::Register<adapter::DNSRouter>(ctx_, dns);
  MakeRuleRouter({R"({"action":"resolve","strategy":"ipv4_only"})",
                  R"({"ip_cidr":"10.9.9.9","outbound":"direct","override_address":"127.0.0.1"})"});
  PosixListener server;
  CloseLog closed;
  auto [client, conn] = Accept();
  router_->RouteConnectionEx(ctx_, conn, Metadata(network::Socksaddr::FromFqdn("name.test", server.port())),
                             closed.Handler());
  int upstream = server.Accept();
  EXPECT_GE(upstream, 0);
  EXPECT_EQ(dns->looked_up, fmt::format("name.test carried name.test:{}", server.port()));
  EXPECT_EQ(dns->strategy, option::DomainStrategy::kIPv4Only);
  EXPECT_TRUE(Logged("resolved [10.9.9.9]"));
  ::close(upstream);
  ::close(client);
  ASSERT_TRUE(closed.Wait());
}

TEST_F(RouterTest, ResolveFailuresEndRouting) {
  struct Case {
    const char* name;
    const char* rule;
    bool fail;
    const char* want;
  } cases[] = {
      {"unknown server", R"({"action":"resolve","server":"nope"})", false, "DNS server not found: nope"},
      {"lookup error", R"({"action":"resolve"})", true, "lookup failed"},
  };
  auto dns = std::make_shared<LookupDNSRouter>();
  service::Register<adapter::DNSRouter>(ctx_, dns);
  for (const auto& c : cases) {
    dns->fail = c.fail;
    MakeRuleRouter({c.rule, R"({"outbound":"direct"})"});
    CloseLog closed;
    auto [client, conn] = Accept();
    router_->RouteConnectionEx(ctx_, conn, Metadata(network::Socksaddr::FromFqdn("name.test", 1)), closed.Handler());
    ASSERT_TRUE(closed.Wait()) << c.name;
    EXPECT_TRUE(closed.first.Text().starts_with(c.want)) << c.name << ": " << closed.first.Text();
    EXPECT_TRUE(Ended(client)) << c.name;
    ::close(client);
  }
}

// No sniffing on a port where the server speaks first; the later override
// sends the flow to the real server.
TEST_F(RouterTest, ServerFirstPortIsNotSniffedAndOverridesApply) {
  PosixListener server;
  MakeRuleRouter({R"({"action":"sniff"})",
                  fmt::format(R"({{"action":"route-options","override_port":{}}})", server.port()).c_str(),
                  R"({"outbound":"direct"})"});
  CloseLog closed;
  auto [client, conn] = Accept();
  router_->RouteConnectionEx(ctx_, conn, Metadata(network::Socksaddr(asio::ip::make_address("127.0.0.1"), 993)),
                             closed.Handler());
  int upstream = server.Accept();
  EXPECT_GE(upstream, 0);
  EXPECT_TRUE(Logged("sniff skipped due to port considered as server-first"));
  ::close(upstream);
  ::close(client);
  ASSERT_TRUE(closed.Wait());
}

}  // namespace
}  // namespace quorlane::route
