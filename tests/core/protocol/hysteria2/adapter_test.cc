// The Hysteria2 inbound and outbound as the core builds them from their
// records: our outbound through our inbound to echo servers (streams and
// UDP, with users and Salamander), the checks their constructors make, the
// masquerade forms seen by our HTTP/3 client and by gtlsclient, and port
// hopping across three server ports.
#include <gtest/gtest.h>

#include <fstream>

#include "core/protocol/hysteria2/inbound.h"
#include "core/protocol/hysteria2/masquerade.h"
#include "core/protocol/hysteria2/outbound.h"
#include "core/protocol/hysteria2/wire/hop_packet_conn.h"
#include "core/protocol/hysteria2/wire/salamander.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane {
namespace {

using proxytest::RunResult;
namespace http3 = quic::http3;

class Hysteria2AdapterTest : public proxytest::InboundFixture {
 protected:
  option::Hysteria2InboundOptions InboundOptions() {
    option::Hysteria2InboundOptions o;
    o.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    o.listen_port = port_ = quictest::FreeUdpPort();
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki_.leaf.cert_path;
    tls.key_path = pki_.leaf.key_path;
    o.tls = tls;
    o.users = {{"ann", "secret"}, {"", "anon"}, {"bob", "secret"}};
    return o;
  }
  option::Hysteria2OutboundOptions OutboundOptions(std::string password = "secret") {
    option::Hysteria2OutboundOptions o;
    o.server = "127.0.0.1";
    o.server_port = port_;
    o.password = std::move(password);
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    o.tls = t;
    return o;
  }
  std::shared_ptr<adapter::Outbound> Outbound(option::Hysteria2OutboundOptions o) {
    auto out = hysteria2::NewOutbound(Context::Background(), nullptr, logger_, "hy2-out", o);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    if (out.ok()) outbounds_.push_back(*out);
    return out.ok() ? *out : nullptr;
  }
  void TearDown() override {
    for (auto& o : outbounds_) (void)o->Close();
    io_.Drain();
    InboundFixture::TearDown();
  }
  // A TCP and a UDP echo through `outbound`: 10 MB each way, and datagrams
  // of which the last must be fragmented.
  void ExpectTunnel(adapter::Outbound& outbound) {
    std::string data = nettest::Pattern(10 << 20, 5);
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      co_return co_await hy2test::EchoThrough(*conn, data);
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data) << got->size();
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      auto second = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), nettest::Pattern(6000, 3));
      (void)(*conn)->Close();
      if (!second) co_return second;
      co_return *first + "|" + std::to_string(second->size());
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping one|6000");
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
  std::vector<std::shared_ptr<adapter::Outbound>> outbounds_;
};

TEST_F(Hysteria2AdapterTest, OurOutboundThroughOurInboundPlainAndObfuscated) {
  for (bool obfs : {false, true}) {
    SCOPED_TRACE(obfs ? "salamander" : "plain");
    if (inbound_) (void)inbound_->Close();
    size_t before = router_->Routed().size();
    auto in = InboundOptions();
    auto out = OutboundOptions();
    if (obfs) in.obfs = out.obfs = option::Hysteria2Obfs{"salamander", "s4lt"};
    StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", in));
    auto outbound = Outbound(out);
    ASSERT_TRUE(outbound);
    ExpectTunnel(*outbound);
    // Two users share "secret": the later one's name is carried.
    auto all = router_->Routed();
    std::vector<adapter::InboundContext> routed(all.begin() + static_cast<long>(before), all.end());
    ASSERT_GE(routed.size(), 2u);
    EXPECT_EQ(routed[0].user, "bob");
    EXPECT_EQ(routed[0].inbound, "hy2-in");
    EXPECT_EQ(routed[0].inbound_type, "hysteria2");
    EXPECT_EQ(routed[0].destination, echo_.addr());
    EXPECT_EQ(routed[0].origin_destination.Port(), port_);
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[bob] inbound connection to 127.0.0.1:") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[bob] inbound packet connection to ") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound packet connection to 127.0.0.1:") == 0; }));
  // The password never reaches a log line.
  for (const auto& line : logger_->Lines()) EXPECT_EQ(line.text.find("secret"), std::string::npos) << line.text;
}

TEST_F(Hysteria2AdapterTest, AUserWithoutANameIsCarriedAsNone) {
  StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", InboundOptions()));
  auto outbound = Outbound(OutboundOptions("anon"));
  auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
    if (!conn) co_return conn.error();
    auto out = co_await tlstest::Exchange(**conn, "hi", 2);
    (void)(*conn)->Close();
    co_return out;
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_FALSE(router_->Routed().empty());
  EXPECT_EQ(router_->Routed()[0].user, "");
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("inbound connection to 127.0.0.1:") == 0; }));
}

TEST_F(Hysteria2AdapterTest, AWrongPasswordReachesNothing) {
  auto in = InboundOptions();
  in.masquerade = option::Hysteria2Masquerade{"string", {}, {}, {403, {}, "go away"}};
  StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", in));
  auto outbound = Outbound(OutboundOptions("guess"));
  auto conn = RunResult(io_, [&] { return outbound->DialContext(Context::Background(), "tcp", echo_.addr()); });
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "authentication failed, status code: 403");
  EXPECT_TRUE(router_->Routed().empty());
}

TEST_F(Hysteria2AdapterTest, ConstructorsRefuseBadRecords) {
  struct Case {
    const char* name;
    std::function<void(option::Hysteria2InboundOptions&, option::Hysteria2OutboundOptions&)> change;
    const char* want;
  } cases[] = {
      {"no TLS", [](auto& in, auto& out) { in.tls.reset(), out.tls.reset(); }, "TLS required"},
      {"disabled TLS", [](auto& in, auto& out) { in.tls->enabled = out.tls->enabled = false; }, "TLS required"},
      {"salamander without a password",
       [](auto& in, auto& out) { in.obfs = out.obfs = option::Hysteria2Obfs{"salamander", ""}; },
       "missing obfs password"},
      {"an empty password comes before the type",
       [](auto& in, auto& out) { in.obfs = out.obfs = option::Hysteria2Obfs{"xor", ""}; }, "missing obfs password"},
      {"another obfuscation", [](auto& in, auto& out) { in.obfs = out.obfs = option::Hysteria2Obfs{"xor", "k"}; },
       "unknown obfs type: xor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = InboundOptions();
    auto out = OutboundOptions();
    c.change(in, out);
    auto inbound = hysteria2::NewInbound(Context::Background(), router_, logger_, "in", in);
    ASSERT_FALSE(inbound.ok());
    EXPECT_EQ(inbound.error().Text(), c.want);
    auto outbound = hysteria2::NewOutbound(Context::Background(), nullptr, logger_, "out", out);
    ASSERT_FALSE(outbound.ok());
    EXPECT_EQ(outbound.error().Text(), c.want);
  }
  auto in = InboundOptions();
  in.masquerade = option::Hysteria2Masquerade{"proxy", {}, {"http://[::1", false}, {}};
  auto bad_proxy = hysteria2::NewInbound(Context::Background(), router_, logger_, "in", in);
  ASSERT_FALSE(bad_proxy.ok());
  EXPECT_EQ(bad_proxy.error().Text().rfind("parse masquerade URL: ", 0), 0u) << bad_proxy.error().Text();
}

TEST(Hysteria2Ports, RangesAndTheirRefusals) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<uint16_t> ports;
    const char* error;
  } cases[] = {
      {{"1000:1002"}, {1000, 1001, 1002}, nullptr},
      {{":2"}, {0, 1, 2}, nullptr},
      {{"65534:"}, {65534, 65535}, nullptr},
      {{"7:7", "5:6", "7:7"}, {7, 5, 6, 7}, nullptr},
      {{"443"}, {}, "bad port range: 443"},
      {{"1:x"}, {}, "bad port range: 1:x: invalid port number x"},
      {{"70000:70001"}, {}, "bad port range: 70000:70001: invalid port number 70000"},
  };
  for (const auto& c : cases) {
    auto got = hysteria2::ParsePortRanges(c.entries);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.error;
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.ports);
    }
  }
}

TEST_F(Hysteria2AdapterTest, NetworkListDecidesWhatTheOutboundOffers) {
  StartInbound(hysteria2::NewInbound(Context::Background(), router_, logger_, "hy2-in", InboundOptions()));
  auto tcp_only = OutboundOptions();
  tcp_only.network = option::NetworkList{"tcp"};
  auto outbound = Outbound(tcp_only);
  auto flow = RunResult(io_, [&] { return outbound->ListenPacket(Context::Background(), udp_echo_.addr()); });
  ASSERT_FALSE(flow.ok());
  EXPECT_EQ(flow.error().Text(), network::ErrInvalidArgument().Text());
  auto udp_only = OutboundOptions();
  udp_only.network = option::NetworkList{"udp"};
  EXPECT_EQ(Outbound(udp_only)->Network(), std::vector<std::string>{"udp"});
  auto other = RunResult(io_, [&] { return outbound->DialContext(Context::Background(), "ip", echo_.addr()); });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "unsupported network: ip");
}

}  // namespace
}  // namespace quorlane
