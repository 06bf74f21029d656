// The Hysteria inbound and outbound as the core builds them from their
// records: our outbound through our inbound to echo servers (10 MB over a
// stream, UDP datagrams of which one must be fragmented, plain and with
// XPlus), the keys users authenticate with, a wrong key reaching nothing,
// and the checks both constructors make.
#include <gtest/gtest.h>

#include "core/include/registry.h"
#include "core/kellu/kellu.h"
#include "core/option/options.h"
#include "core/protocol/hysteria/inbound.h"
#include "core/protocol/hysteria/outbound.h"
#include "tests/core/protocol/hysteria2/hy2_test_util.h"
#include "tests/core/protocol/hysteria2/tunnel_check.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Holds what both ends share: the certificates, the TCP and UDP echo servers and the outbounds a
// test has made. The base fixture runs the inbound, and its router and logger record what the
// tests check afterwards.
class HysteriaAdapterTest : public proxytest::InboundFixture {
 protected:
  // Picks a fresh UDP port on each call and stores it in port_. Call it before OutboundOptions,
  // which copies port_ into the record; a later call would leave older outbound records pointing
  // at the previous port.
  option::HysteriaInboundOptions InboundOptions() {
    option::HysteriaInboundOptions o;
    o.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    o.listen_port = port_ = quictest::FreeUdpPort();
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki_.leaf.cert_path;
    tls.key_path = pki_.leaf.key_path;
    o.tls = tls;
    // The value is in bytes per second: 125000000 times 8 is 1000 Mbps, the same rate as down_mbps
    // below.
    o.up = option::BandwidthValue{125000000, " Mbps"};
    o.down_mbps = 1000;
    // "auth_str" wins over "auth"; "key2" is only ever the bytes of a
    // second user's "auth".
    o.users = {{"ann", {"unused"}, "secret"}, {"", {"anon"}, ""}, {"bob", {"key2"}, ""}};
    return o;
  }
  // The default key is ann's auth_str. Passing an empty string leaves room for a test to set the
  // auth bytes instead.
  option::HysteriaOutboundOptions OutboundOptions(std::string auth_str = "secret") {
    option::HysteriaOutboundOptions o;
    o.server = "127.0.0.1";
    o.server_port = port_;
    o.auth_str = std::move(auth_str);
    o.up_mbps = 1000;
    o.down_mbps = 1000;
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    // Only the test's own CA is listed, which is the issuer the server's leaf certificate has to
    // chain to.
    t.certificate = {pki_.ca.pem.certificate};
    o.tls = t;
    return o;
  }
  // Keeps each outbound it makes so that TearDown can close it. It returns null on failure, after
  // recording the failure with EXPECT, because ASSERT cannot be used in a function that returns a
  // value.
  std::shared_ptr<adapter::Outbound> Outbound(option::HysteriaOutboundOptions o) {
    auto out = hysteria::NewOutbound(Context::Background(), nullptr, logger_, "hy-out", o);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    if (out.ok()) outbounds_.push_back(*out);
    return out.ok() ? *out : nullptr;
  }
  // Outbounds are closed and the I/O thread drained before the base fixture takes down the parts
  // they were using.
  void TearDown() override {
    for (auto& o : outbounds_) (void)o->Close();
    io_.Drain();
    InboundFixture::TearDown();
  }
  void ExpectTunnel(adapter::Outbound& outbound) {
    hy2test::ExpectTunnel(io_, outbound, echo_.addr(), udp_echo_.addr());
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
  std::vector<std::shared_ptr<adapter::Outbound>> outbounds_;
};

TEST_F(HysteriaAdapterTest, OurOutboundThroughOurInboundPlainAndObfuscated) {
  for (bool obfs : {false, true}) {
    SCOPED_TRACE(obfs ? "xplus" : "plain");
    // The second round starts a new inbound in the same fixture, so the first round's must be
    // closed before it is replaced.
    if (inbound_) (void)inbound_->Close();
    // The router's record grows over both rounds. Remembering its size lets the checks below look
    // only at this round's entries.
    size_t before = router_->Routed().size();
    auto in = InboundOptions();
    auto out = OutboundOptions();
    // Both ends must get the same password, so it is set on the two records in one statement.
    if (obfs) in.obfs = out.obfs = "x-plus";
    StartInbound(hysteria::NewInbound(Context::Background(), router_, logger_, "hy-in", in));
    auto outbound = Outbound(out);
    ASSERT_TRUE(outbound);
    ExpectTunnel(*outbound);
    auto all = router_->Routed();
    std::vector<adapter::InboundContext> routed(all.begin() + static_cast<long>(before), all.end());
    // The stream check comes first and the datagram flow second, which is the order the entries
    // are compared in. More entries are allowed.
    ASSERT_GE(routed.size(), 2u);
    EXPECT_EQ(routed[0].Identity().user, "ann");
    EXPECT_EQ(routed[0].Identity().inbound, "hy-in");
    EXPECT_EQ(routed[0].Identity().inbound_type, "hysteria");
    EXPECT_EQ(routed[0].destination, echo_.addr());
    EXPECT_EQ(routed[1].destination, udp_echo_.addr());
  }
  // A find result of 0 means the line begins with the text. The port after the address varies from
  // run to run, so the match stops at the colon.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[ann] inbound connection to 127.0.0.1:") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[ann] inbound packet connection to ") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound connection to 127.0.0.1:") == 0; }));
}

// Each case dials once with its own key, and the router tells which user the server took it for.
// The inbound starts first because building the case table already reads port_.
TEST_F(HysteriaAdapterTest, UsersAuthenticateWithTheirKeyAndAWrongKeyReachesNothing) {
  StartInbound(hysteria::NewInbound(Context::Background(), router_, logger_, "hy-in", InboundOptions()));
  struct Case {
    const char* name;
    option::HysteriaOutboundOptions options;
    // An empty string is not a refusal: it is the second user, who has a key but no name.
    const char* user;  // nullptr: refused
  } cases[] = {
      {"a text key", OutboundOptions("secret"), "ann"},
      {"the bytes of auth",
       [&] {
         auto o = OutboundOptions("");
         // auth_str is empty here, so the auth bytes are what is sent, and they match bob.
         o.auth.bytes = "key2";
         return o;
       }(),
       "bob"},
      {"auth_str over auth",
       [&] {
         // Both keys are valid but belong to different users. Getting the unnamed user and not bob
         // proves that auth_str was sent.
         auto o = OutboundOptions("anon");
         o.auth.bytes = "key2";
         return o;
       }(),
       ""},
      {"auth when a user has auth_str",
       [&] {
         // "unused" stands in ann's auth, but her auth_str replaces it on the server, so nobody
         // has this key.
         auto o = OutboundOptions("");
         o.auth.bytes = "unused";
         return o;
       }(),
       nullptr},
      {"a wrong key", OutboundOptions("guess"), nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = router_->Routed().size();
    auto outbound = Outbound(c.options);
    // Dialing and exchanging data return their errors through the same Result, so a refusal is
    // seen at whichever step it shows up. The connection is closed before the coroutine returns
    // the echoed text.
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await tlstest::Exchange(**conn, "hi", 2);
      (void)(*conn)->Close();
      co_return out;
    });
    // A refused client must see the server's own message, and the router's count must not have
    // moved, so no destination was reached.
    if (!c.user) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), "remote error: Wrong password");
      EXPECT_EQ(router_->Routed().size(), before);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Exactly one new entry is required before back() is trusted to be this case's connection.
    ASSERT_EQ(router_->Routed().size(), before + 1);
    EXPECT_EQ(router_->Routed().back().Identity().user, c.user);
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("authentication failed from 127.0.0.1:") == 0; }));
  // No key ever reaches a log line.
  for (const auto& line : logger_->Lines())
    for (const char* key : {"secret", "guess", "key2", "unused"})
      EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
}

// Each case starts from a record that works and changes one setting, so the error text can only
// come from that change.
TEST_F(HysteriaAdapterTest, ConstructorsRefuseBadRecords) {
  struct InCase {
    const char* name;
    std::function<void(option::HysteriaInboundOptions&)> change;
    const char* want;
  } in_cases[] = {
      {"no TLS", [](auto& o) { o.tls.reset(); }, "TLS required"},
      {"disabled TLS", [](auto& o) { o.tls->enabled = false; }, "TLS required"},
      {"no send rate", [](auto& o) { o.up.reset(), o.up_mbps = 0; }, "missing upload speed configuration"},
      {"a send rate of 0",
       [](auto& o) {
         // A rate that is present but 0 counts as missing, the same as no rate at all.
         o.up = option::BandwidthValue{0, "Mbps"};
       },
       "missing upload speed configuration"},
      {"no receive rate", [](auto& o) { o.down_mbps = 0; }, "missing download speed configuration"},
  };
  for (const auto& c : in_cases) {
    SCOPED_TRACE(c.name);
    auto in = InboundOptions();
    c.change(in);
    auto inbound = hysteria::NewInbound(Context::Background(), router_, logger_, "in", in);
    ASSERT_FALSE(inbound.ok());
    EXPECT_EQ(inbound.error().Text(), c.want);
  }
  // A rate of 0 is reported as missing, while one that is set but too low is reported as invalid.
  // A single port such as "443" is no range and is refused with its text.
  struct OutCase {
    const char* name;
    std::function<void(option::HysteriaOutboundOptions&)> change;
    const char* want;
  } out_cases[] = {
      {"no TLS", [](auto& o) { o.tls.reset(); }, "TLS required"},
      {"no send rate", [](auto& o) { o.up_mbps = 0; }, "missing upload speed"},
      {"10000 bytes per second",
       [](auto& o) {
         // 10000 is above zero but below the least rate of 16384, hence "invalid" and not
         // "missing".
         o.up = option::BandwidthValue{10000, ""};
       },
       "invalid upload speed"},
      {"no receive rate", [](auto& o) { o.down_mbps = 0; }, "missing download speed"},
      {"a receive rate below 16384",
       [](auto& o) {
         // 16383 is the largest value still refused; the check after the loop accepts 16384.
         o.down = option::BandwidthValue{16383, ""};
       },
       "invalid download speed"},
      {"a bad port range", [](auto& o) { o.server_ports = option::OneOrMany<std::string>{"443"}; },
       "bad port range: 443"},
  };
  for (const auto& c : out_cases) {
    SCOPED_TRACE(c.name);
    auto out = OutboundOptions();
    c.change(out);
    auto outbound = hysteria::NewOutbound(Context::Background(), nullptr, logger_, "out", out);
    ASSERT_FALSE(outbound.ok());
    EXPECT_EQ(outbound.error().Text(), c.want);
  }
  // 16384 bytes per second is enough.
  auto least = OutboundOptions();
  // Both directions sit exactly on the limit, so this also fails if the comparison turns from
  // "below" into "at or below".
  least.up = least.down = option::BandwidthValue{16384, ""};
  EXPECT_TRUE(hysteria::NewOutbound(Context::Background(), nullptr, logger_, "out", least).ok());
}

TEST_F(HysteriaAdapterTest, NetworkListDecidesWhatTheOutboundOffers) {
  StartInbound(hysteria::NewInbound(Context::Background(), router_, logger_, "hy-in", InboundOptions()));
  auto tcp_only = OutboundOptions();
  // With only "tcp" listed, opening a packet flow must fail even though the server would relay it.
  tcp_only.network = option::NetworkList{"tcp"};
  auto outbound = Outbound(tcp_only);
  auto flow = RunResult(io_, [&] { return outbound->ListenPacket(Context::Background(), udp_echo_.addr()); });
  ASSERT_FALSE(flow.ok());
  EXPECT_EQ(flow.error().Text(), network::ErrInvalidArgument().Text());
  // "ip" is neither of the two networks, so it gets its own error naming it.
  auto other = RunResult(io_, [&] { return outbound->DialContext(Context::Background(), "ip", echo_.addr()); });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "unsupported network: ip");
}

TEST(HysteriaConfig, BuiltInRegistriesCreateBothFromAConfiguration) {
  tlstest::Pki pki;
  // The context with the registries goes both to the reader and to the core, since the type name
  // "hysteria" has to be looked up there.
  auto ctx = include::WithRegistries(Context());
  // The raw string is broken twice to insert the certificate and key paths. Listen port 0 lets the
  // system choose a free port, so the test needs no fixed one.
  std::string text = R"({"log": {"disabled": true},
    "inbounds": [{"type": "hysteria", "tag": "in", "listen": "127.0.0.1", "listen_port": 0,
                  "up": "100 Mbps", "down": "1 MiB", "users": [{"name": "a", "auth_str": "k"}],
                  "tls": {"enabled": true, "certificate_path": ")" +
                     pki.leaf.cert_path + R"(",
                          "key_path": ")" +
                     pki.leaf.key_path + R"("}}],
    "outbounds": [{"type": "hysteria", "tag": "out", "server": "127.0.0.1", "server_port": 1, "auth_str": "k",
                   "up_mbps": 10, "down": "50 Mbps", "server_ports": ["2000:2002"], "hop_interval": "10s",
                   "tls": {"enabled": true, "server_name": "gateway.test"}}]})";
  auto doc = option::ReadConfigDocument(ctx, text);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  kellu::Options o;
  o.options = *doc;
  o.context = ctx;
  auto core = kellu::New(o);
  ASSERT_TRUE(core.ok()) << core.error().Text();
  // Start returns an Error, so false means it succeeded. Nothing is dialed here: the outbound's
  // server port 1 only has to be a valid setting.
  ASSERT_FALSE((*core)->Start());
  // The configuration names no default, and its only outbound takes that place.
  EXPECT_EQ((*core)->Outbound()->Default()->Type(), "hysteria");
  EXPECT_FALSE((*core)->Close());
}

}  // namespace
}  // namespace quorlane
