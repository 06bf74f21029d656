// The actions that run before a route decides: sniff (the sniffed name
// picks the rule, the bytes read while sniffing are replayed, server-first
// ports are not sniffed) and resolve (looked-up addresses feed later rules,
// failures end routing).
#include "tests/core/route/router_fixture.h"

#include "core/route/sniffers.h"
#include "tests/core/common/sniff/sniff_test_util.h"
#include "tests/support/wait_until.h"

namespace quorlane::route {
namespace {

using namespace routertest;

// A sniffer that knows lines "HELLO <name>\n" and needs more data until
// the line ends.
Error HelloSniffer(const Context&, adapter::SniffResult& m, std::span<const std::byte> data) {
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
  const uint64_t rereads = adapter::StreamSniffRereads();
  Route(conn, Metadata(server.addr()), closed);
  ASSERT_TRUE(testutil::WaitUntil([&] { return adapter::StreamSniffRereads() > rereads; }));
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
  route::RegisterSniffers();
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
  const uint64_t rereads = adapter::StreamSniffRereads();
  Route(conn, Metadata(server.addr()), closed);
  ASSERT_TRUE(testutil::WaitUntil([&] { return adapter::StreamSniffRereads() > rereads; }));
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

// No sniffing on a port where the server speaks first; the later override
// sends the flow to the real server.
TEST_F(RouterTest, ServerFirstPortIsNotSniffedAndOverridesApply) {
  PosixListener server;
  MakeRuleRouter({R"({"action":"sniff"})",
                  fmt::format(R"({{"action":"route-options","override_port":{}}})", server.port()).c_str(),
                  R"({"outbound":"direct"})"});
  CloseLog closed;
  auto [client, conn] = Accept();
  Route(conn, Metadata(network::Socksaddr(asio::ip::make_address("127.0.0.1"), 993)), closed);
  int upstream = server.Accept();
  EXPECT_GE(upstream, 0);
  EXPECT_TRUE(Logged("sniff skipped due to port considered as server-first"));
  ::close(upstream);
  ::close(client);
  ASSERT_TRUE(closed.Wait());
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
  Route(conn, Metadata(network::Socksaddr::FromFqdn("name.test", server.port())), closed);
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
    Route(conn, Metadata(network::Socksaddr::FromFqdn("name.test", 1)), closed);
    ASSERT_TRUE(closed.Wait()) << c.name;
    EXPECT_TRUE(closed.first.Text().starts_with(c.want)) << c.name << ": " << closed.first.Text();
    EXPECT_TRUE(Ended(client)) << c.name;
    ::close(client);
  }
}

}  // namespace
}  // namespace quorlane::route
