// ShadowTLS versions 1 and 2 between our ends, with Debian's nginx on
// loopback as the handshake server (TLS 1.2 and 1.3) and Shadowsocks as
// the inner protocol: 10 MB intact each way; curl straight at the port
// gets nginx's page; a wrong password gets nginx and never the
// destination; handshake servers chosen by the asked name; and the
// options that are refused.
#include "tests/core/protocol/shadowtls/shadowtls_fixture.h"

namespace quorlane {
namespace {

using shadowtlstest::ShadowTLSTest;
using proxytest::RunResult;

TEST_F(ShadowTLSTest, ShadowsocksThroughNginxHandshakes) {
  struct Case {
    const char* name;
    int version;
    const char* nginx;
    bool curl_sees_nginx;
    std::optional<std::string> fingerprint = std::nullopt;
  };
  // Version 1 takes over every TLS 1.2 handshake, a prober's too; a TLS 1.3
  // prober is relayed to the end, since that handshake's end is hidden.
  std::vector<Case> cases = {
      {"v1, nginx TLS 1.2", 1, "TLSv1.2", false},
      {"v1, nginx TLS 1.2 and 1.3", 1, "TLSv1.2 TLSv1.3", true},
      // The fingerprinted client too holds to TLS 1.2 for version 1.
      {"v1, chrome, nginx TLS 1.2 and 1.3", 1, "TLSv1.2 TLSv1.3", true, "chrome"},
      {"v2, nginx TLS 1.2", 2, "TLSv1.2", true},
      {"v2, nginx TLS 1.3", 2, "TLSv1.3", true},
  };
  std::string data = nettest::Pattern(10 << 20, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t nginx = StartNginx(c.nginx);
    StartOurs(Inbound(c.version, nginx));
    auto outbound = Outbound(c.version, "hunter2", "", c.fingerprint);
    ASSERT_TRUE(outbound);
    auto got = Echo(*outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(CurlAt(port_) == "nginx page\n", c.curl_sees_nginx) << CurlAt(port_);
    auto handed = detour_router_->Handed();
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.front().Identity().inbound_type, "shadowtls");
    EXPECT_EQ(handed.front().Identity().inbound_detour, "ss-in");
    StopAll();
  }
}

TEST_F(ShadowTLSTest, WrongPasswordGetsNginxNeverTheDestination) {
  for (const char* protocols : {"TLSv1.2", "TLSv1.3"}) {
    SCOPED_TRACE(protocols);
    size_t before = router_->Routed().size();
    uint16_t nginx = StartNginx(protocols);
    StartOurs(Inbound(2, nginx));
    auto outbound = Outbound(2, "wrong");
    ASSERT_TRUE(outbound);
    auto got = Echo(*outbound, "hello");
    EXPECT_FALSE(got.ok());
    EXPECT_TRUE(detour_router_->Handed().empty());
    EXPECT_EQ(router_->Routed().size(), before);
    EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("client not authenticated") != std::string::npos; }));
    StopAll();
  }
}

TEST_F(ShadowTLSTest, HandshakeServerChosenByName) {
  uint16_t nginx = StartNginx("TLSv1.2 TLSv1.3");
  // The default leads nowhere: only the entry for the asked name works.
  auto options = Inbound(2, proxytest::FreePort());
  option::ShadowTLSHandshakeOptions entry;
  entry.server = "127.0.0.1";
  entry.server_port = nginx;
  options.handshake_for_server_name.emplace();
  options.handshake_for_server_name->pairs.emplace_back("foo.test", entry);
  StartOurs(options);
  auto outbound = Outbound(2, "hunter2");
  ASSERT_TRUE(outbound);
  auto got = Echo(*outbound, "by name");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "by name");
  EXPECT_EQ(CurlAt(port_), "nginx page\n");
}

TEST_F(ShadowTLSTest, Options) {
  struct Case {
    const char* name;
    int version;
    bool handshake;
    size_t users;
    option::WildcardSNI wildcard;
    const char* error;
  };
  std::vector<Case> cases = {
      {"no handshake server", 2, false, 0, option::WildcardSNI::kOff, "missing default handshake information"},
      {"unknown version", 4, true, 0, option::WildcardSNI::kOff, "unknown protocol version: 4"},
      {"version 3 without users", 3, true, 0, option::WildcardSNI::kOff, "missing users"},
      {"version 3 without a handshake server", 3, false, 1, option::WildcardSNI::kOff,
       "missing default handshake information"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Inbound(c.version, c.handshake ? 443 : 0);
    if (!c.handshake) o.handshake = {};
    for (size_t i = 0; i < c.users; ++i) o.users.push_back({"u", "p"});
    o.wildcard_sni = c.wildcard;
    ListenOn(o);
    auto in = shadowtls::NewInbound(Context::Background(), router_, logger_, "in", o);
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().Text(), c.error);
  }
  // Version 0 is version 1, which ignores the password and the names.
  auto v0 = Inbound(0, 443);
  v0.handshake_for_server_name.emplace();
  ListenOn(v0);
  EXPECT_TRUE(shadowtls::NewInbound(Context::Background(), router_, logger_, "in", v0).ok());
  // Version 3 with the asked name as the handshake server needs no default.
  auto wildcard = Inbound(3, 0);
  wildcard.handshake = {};
  wildcard.users.push_back({"u", "p"});
  wildcard.wildcard_sni = option::WildcardSNI::kAll;
  ListenOn(wildcard);
  EXPECT_TRUE(shadowtls::NewInbound(Context::Background(), router_, logger_, "in", wildcard).ok());

  option::ShadowTLSOutboundOptions no_tls;
  no_tls.server = "127.0.0.1";
  no_tls.server_port = 1;
  auto out = shadowtls::NewOutbound(Context::Background(), nullptr, logger_, "out", no_tls);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "TLS required");

  auto outbound = Outbound(2, "x");
  ASSERT_TRUE(outbound);
  EXPECT_EQ(outbound->Network(), std::vector<std::string>{"tcp"});
  auto refused = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto udp = co_await outbound->DialContext(Context::Background(), "udp", echo_.addr());
    if (udp) co_return std::string("udp dialled");
    if (!udp.error().Is(network::ErrInvalidArgument())) co_return udp.error();
    auto packets = co_await outbound->ListenPacket(Context::Background(), echo_.addr());
    if (packets) co_return std::string("packets opened");
    if (!packets.error().Is(network::ErrInvalidArgument())) co_return packets.error();
    co_return std::string("refused");
  });
  ASSERT_TRUE(refused.ok()) << refused.error().Text();
  EXPECT_EQ(*refused, "refused");
}

}  // namespace
}  // namespace quorlane
