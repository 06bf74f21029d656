// The "xtls-rprx-vision" flow between our outbound and inbound over each
// kind of outer TLS connection (OpenSSL at both ends, the fingerprinted
// client to the OpenSSL server, REALITY's client and server on the
// engine): curl's HTTPS request to a TLS 1.3 server goes padded through
// the handshake and then raw on both directions (counted by the
// switches), a TLS 1.2 server and plain bytes stay inside the outer TLS,
// and 10 MB through an inner TLS 1.3 session come back intact over the
// raw path.
#include <gtest/gtest.h>

#include "core/protocol/mixed/inbound.h"
#include "core/protocol/vless/inbound.h"
#include "core/protocol/vless/outbound.h"
#include "core/protocol/vless/vision_conn.h"
#include "core/transport/tls/client.h"
#include "core/transport/tls/server.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/tls/nginx_peer.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/vless/vless_peers.h"
#include "tests/support/wait_until.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// RFC 7748's example key pair (Alice).
constexpr const char* kVisionRealityPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo";
constexpr const char* kVisionRealityPublic = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";

// The outer TLS the VLESS connection runs over.
enum class OuterTLS { kOpenSSL, kFingerprinted, kReality };

std::string OuterName(const ::testing::TestParamInfo<OuterTLS>& info) {
  switch (info.param) {
    case OuterTLS::kOpenSSL: return "OpenSSL";
    case OuterTLS::kFingerprinted: return "Fingerprinted";
    case OuterTLS::kReality: return "Reality";
  }
  return "";
}

class VlessVisionTest : public proxytest::InboundFixture, public ::testing::WithParamInterface<OuterTLS> {
 protected:
  void SetUp() override {
    const OuterTLS outer = GetParam();
    option::VLESSInboundOptions in;
    ListenOn(in);
    in.tls = option::InboundTLSOptions{};
    in.tls->enabled = true;
    if (outer == OuterTLS::kReality) {
      site_ = tlstest::StartBorrowedSite(dir_, pki_);
      if (!site_.nginx) GTEST_SKIP() << "nginx is not installed";
      ASSERT_NE(site_.port, 0) << "nginx did not start";
      in.tls->server_name = "foo.test";
      in.tls->reality.emplace();
      in.tls->reality->enabled = true;
      in.tls->reality->handshake.server = "127.0.0.1";
      in.tls->reality->handshake.server_port = site_.port;
      in.tls->reality->private_key = kVisionRealityPrivate;
      in.tls->reality->short_id = {"5e"};
    } else {
      in.tls->certificate_path = pki_.leaf.cert_path;
      in.tls->key_path = pki_.leaf.key_path;
    }
    in.users = {{"vis", vlesstest::kUserId, "xtls-rprx-vision"}};
    StartInbound(vless::NewInbound(Context::Background(), router_, logger_, "vless-in", in));

    option::VLESSOutboundOptions out;
    out.server = "127.0.0.1";
    out.server_port = port_;
    out.uuid = vlesstest::kUserId;
    out.flow = "xtls-rprx-vision";
    out.tls = option::OutboundTLSOptions{};
    out.tls->enabled = true;
    out.tls->server_name = "foo.test";
    out.tls->certificate = {pki_.ca.pem.certificate};
    if (outer != OuterTLS::kOpenSSL) out.tls->utls = option::OutboundUTLSOptions{true, "chrome"};
    if (outer == OuterTLS::kReality) out.tls->reality = option::OutboundRealityOptions{true, kVisionRealityPublic, "5e"};
    auto made = vless::NewOutbound(Context::Background(), nullptr, logger_, "proxy", out);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    outbound_ = *made;

    // curl reaches the outbound through a SOCKS5 port of ours.
    option::HTTPMixedInboundOptions socks;
    socks.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    socks.listen_port = socks_port_ = proxytest::FreePort();
    auto mixed = mixed::NewInboundOfType("mixed", Context::Background(),
                                         std::make_shared<proxytest::DirectRouter>(outbound_), logger_, "socks",
                                         socks);
    ASSERT_TRUE(mixed.ok()) << mixed.error().Text();
    socks_ = *mixed;
    ASSERT_FALSE(socks_->Start(adapter::StartStage::kStart));
  }
  void TearDown() override {
    if (socks_) (void)socks_->Close();
    InboundFixture::TearDown();
  }
  // Debian's openssl serving its status page over TLS `version`.
  proxytest::Peer StartHttps(const char* version) {
    proxytest::Peer peer;
    peer.port = proxytest::FreePort();
    peer.child = std::make_unique<clashapi::testing::Child>(std::vector<std::string>{
        "openssl", "s_server", "-quiet", "-www", version, "-accept", "127.0.0.1:" + std::to_string(peer.port),
        "-cert", pki_.leaf.cert_path, "-key", pki_.leaf.key_path});
    if (!proxytest::WaitListening(peer.port)) peer.child.reset();
    return peer;
  }
  clashapi::testing::Output Fetch(uint16_t port) {
    return Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socks_port_), "--cacert", pki_.ca.cert_path,
                 "https://foo.test:" + std::to_string(port) + "/"});
  }

  tlstest::Pki pki_;
  tlstest::TempDir dir_;
  tlstest::BorrowedSite site_;
  std::shared_ptr<adapter::Outbound> outbound_;
  std::shared_ptr<adapter::Inbound> socks_;
  uint16_t socks_port_ = 0;
};

TEST_P(VlessVisionTest, HttpsRequestSwitchesBothDirectionsToTheSocket) {
  struct Case {
    const char* version;
    const char* page;   // what the status page says of the session
    uint64_t switches;  // per direction, at both ends together
  } cases[] = {{"-tls1_3", "New, TLSv1.3, Cipher is ", 2}, {"-tls1_2", "New, TLSv1.2, Cipher is ", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto server = StartHttps(c.version);
    ASSERT_TRUE(server) << "openssl s_server did not start";
    auto before = vless::VisionSwitchCount();
    auto out = Fetch(server.port);
    EXPECT_NE(out.out.find(c.page), std::string::npos) << out.out;
    // curl may have its page before the far end's relay has taken its
    // switch: wait for the expected count, then check it is not passed.
    (void)testutil::WaitUntil([&] {
      auto now = vless::VisionSwitchCount();
      return now.writes - before.writes >= c.switches && now.reads - before.reads >= c.switches;
    });
    auto after = vless::VisionSwitchCount();
    EXPECT_EQ(after.writes - before.writes, c.switches);
    EXPECT_EQ(after.reads - before.reads, c.switches);
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[vis] inbound connection to 127.0.0.1:"); }));
}

TEST_P(VlessVisionTest, BulkOverTheSocketAndPlainBytesStayFramed) {
  std::string data = nettest::Pattern(10 << 20, 9);
  // Plain bytes: the frames end, the outer TLS carries the rest.
  proxytest::EchoServer echo;
  auto before = vless::VisionSwitchCount();
  auto plain = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound_->DialContext(Context::Background(), "tcp", echo.addr());
    if (!conn) co_return conn.error();
    auto got = co_await vlesstest::Echo(**conn, data);
    (void)(*conn)->Close();
    co_return got;
  });
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_TRUE(*plain == data) << "plain echo differs";
  EXPECT_EQ(vless::VisionSwitchCount().writes, before.writes);

  // An inner TLS 1.3 session to our TLS echo server: raw after its handshake.
  option::InboundTLSOptions server_tls;
  server_tls.enabled = true;
  server_tls.certificate_path = pki_.leaf.cert_path;
  server_tls.key_path = pki_.leaf.key_path;
  auto server_config = tls::NewServerWithOptions({Context::Background(), logger_, server_tls, false});
  ASSERT_TRUE(server_config.ok()) << server_config.error().Text();
  tlstest::OurServer inner_server(io_, *server_config);
  option::OutboundTLSOptions client_tls;
  client_tls.enabled = true;
  client_tls.server_name = "foo.test";
  client_tls.certificate = {pki_.ca.pem.certificate};
  auto client_config = tls::NewSTDClient(Context::Background(), logger_, "foo.test", client_tls);
  ASSERT_TRUE(client_config.ok()) << client_config.error().Text();
  network::Socksaddr target(boost::asio::ip::make_address("127.0.0.1"), inner_server.port());
  before = vless::VisionSwitchCount();
  auto inner = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound_->DialContext(Context::Background(), "tcp", target);
    if (!conn) co_return conn.error();
    auto session = co_await tls::ClientHandshake(Context::Background(), *conn, **client_config);
    if (!session) co_return session.error();
    auto got = co_await vlesstest::Echo(**session, data);
    (void)(*session)->Close();
    co_return got;
  });
  ASSERT_TRUE(inner.ok()) << inner.error().Text();
  EXPECT_TRUE(*inner == data) << "echo through the inner session differs";
  auto after = vless::VisionSwitchCount();
  EXPECT_EQ(after.writes - before.writes, 2u);
  EXPECT_EQ(after.reads - before.reads, 2u);
}

INSTANTIATE_TEST_SUITE_P(Outer, VlessVisionTest,
                         ::testing::Values(OuterTLS::kOpenSSL, OuterTLS::kFingerprinted, OuterTLS::kReality),
                         OuterName);

}  // namespace
}  // namespace quorlane
