// ShadowTLS versions 1 and 2 between our ends, with Debian's nginx on
// loopback as the handshake server (TLS 1.2 and 1.3) and Shadowsocks as
// the inner protocol: 10 MB intact each way; curl straight at the port
// gets nginx's page; a wrong password gets nginx and never the
// destination; handshake servers chosen by the asked name; and the
// options that are refused.
#include <gtest/gtest.h>

#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/wire/conn.h"
#include "core/protocol/shadowsocks/wire/method.h"
#include "core/protocol/shadowtls/inbound.h"
#include "core/protocol/shadowtls/outbound.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Streams whose record names a detour go to that inbound; the rest to the
// loopback router.
class DetourRouter final : public adapter::Router {
 public:
  explicit DetourRouter(std::shared_ptr<adapter::Router> next) : next_(std::move(next)) {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  void RouteConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                         adapter::CloseHandlerFunc on_close) override {
    {
      std::lock_guard lock(mu_);
      handed_.push_back(metadata);
    }
    if (!metadata.inbound_detour.empty() && sink) {
      metadata.last_inbound = metadata.inbound;
      metadata.inbound = metadata.inbound_detour;
      metadata.inbound_detour.clear();
      return sink->NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    }
    next_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }
  void RoutePacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) override {
    next_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  }
  std::vector<adapter::InboundContext> Handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }
  adapter::StreamSink* sink = nullptr;

 private:
  std::shared_ptr<adapter::Router> next_;
  std::mutex mu_;
  std::vector<adapter::InboundContext> handed_;
};

class ShadowTLSTest : public proxytest::InboundFixture {
 protected:
  // nginx with TLS on a free loopback port, speaking `protocols`.
  uint16_t StartNginx(const std::string& protocols) {
    uint16_t port = proxytest::FreePort();
    const std::string d = dir_.path();
    dir_.Write("nginx.conf", "worker_processes 1;\nmaster_process off;\ndaemon off;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n" +
                                 "http {\n access_log off;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " +
                                 d + "/proxy;\n fastcgi_temp_path " + d + "/fastcgi;\n uwsgi_temp_path " + d +
                                 "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
                                 std::to_string(port) + " ssl;\n  ssl_certificate " + pki_.leaf.cert_path +
                                 ";\n  ssl_certificate_key " + pki_.leaf.key_path + ";\n  ssl_protocols " + protocols +
                                 ";\n  location / { return 200 \"nginx page\\n\"; }\n }\n}\n");
    nginx_.port = port;
    nginx_.child = std::make_unique<clashapi::testing::Child>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    EXPECT_TRUE(proxytest::WaitListening(port)) << "nginx did not start";
    return port;
  }
  void StopNginx() { nginx_ = {}; }
  // The Shadowsocks inbound behind the ShadowTLS one, and the ShadowTLS
  // inbound in front of it.
  void StartOurs(option::ShadowTLSInboundOptions options) {
    option::ShadowsocksInboundOptions ss;
    ss.listen = option::AddressValue{boost::asio::ip::make_address("127.0.0.1")};
    ss.listen_port = proxytest::FreePort();
    ss.method = "aes-128-gcm";
    ss.password = "inner";
    auto inner = shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", ss);
    ASSERT_TRUE(inner.ok()) << inner.error().Text();
    ss_ = *inner;
    ASSERT_FALSE(ss_->Start(adapter::StartStage::kStart));
    detour_router_->sink = dynamic_cast<adapter::StreamSink*>(ss_.get());
    ASSERT_TRUE(detour_router_->sink);
    ListenOn(options);
    options.detour = "ss-in";
    StartInbound(shadowtls::NewInbound(Context::Background(), detour_router_, logger_, "shadowtls-in", options));
  }
  void TearDown() override {
    InboundFixture::TearDown();
    if (ss_) (void)ss_->Close();
  }
  option::ShadowTLSInboundOptions Inbound(int version, uint16_t handshake_port) {
    option::ShadowTLSInboundOptions o;
    o.version = version;
    o.password = "hunter2";
    o.handshake.server = "127.0.0.1";
    o.handshake.server_port = handshake_port;
    return o;
  }
  std::shared_ptr<adapter::Outbound> Outbound(int version, std::string password, std::string tls_version = "") {
    option::ShadowTLSOutboundOptions o;
    o.server = "127.0.0.1";
    o.server_port = port_;
    o.version = version;
    o.password = std::move(password);
    option::OutboundTLSOptions t;
    t.enabled = true;
    t.server_name = "foo.test";
    t.certificate = {pki_.ca.pem.certificate};
    t.min_version = t.max_version = tls_version;
    o.tls = t;
    auto out = shadowtls::NewOutbound(Context::Background(), nullptr, logger_, "shadowtls-out", o);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // Shadowsocks to the echo through `outbound`, `data` there and back.
  Result<std::string> Echo(adapter::Outbound& outbound, const std::string& data) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto method = shadowsocks::Method::New("aes-128-gcm", "inner");
      if (!method) co_return method.error();
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto ss = std::make_shared<shadowsocks::ClientConn>(*conn, *method, echo_.addr());
      auto out = co_await tlstest::Exchange(*ss, data, data.size());
      (void)ss->Close();
      co_return out;
    });
  }
  std::string CurlAt(uint16_t port) {
    auto out = Curl({"--cacert", pki_.ca.cert_path, "--resolve", "foo.test:" + std::to_string(port) + ":127.0.0.1",
                     "https://foo.test:" + std::to_string(port) + "/"});
    return out.out;
  }

  tlstest::Pki pki_;
  tlstest::TempDir dir_;
  proxytest::Peer nginx_;
  proxytest::EchoServer echo_;
  std::shared_ptr<DetourRouter> detour_router_ = std::make_shared<DetourRouter>(router_);
  std::shared_ptr<adapter::Inbound> ss_;
};

TEST_F(ShadowTLSTest, ShadowsocksThroughNginxHandshakes) {
  struct Case {
    const char* name;
    int version;
    const char* nginx;
    bool curl_sees_nginx;
  };
  // Version 1 takes over every TLS 1.2 handshake, a prober's too; a TLS 1.3
  // prober is relayed to the end, since that handshake's end is hidden.
  std::vector<Case> cases = {
      {"v1, nginx TLS 1.2", 1, "TLSv1.2", false},
      {"v1, nginx TLS 1.2 and 1.3", 1, "TLSv1.2 TLSv1.3", true},
      {"v2, nginx TLS 1.2", 2, "TLSv1.2", true},
      {"v2, nginx TLS 1.3", 2, "TLSv1.3", true},
  };
  std::string data = nettest::Pattern(10 << 20, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t nginx = StartNginx(c.nginx);
    StartOurs(Inbound(c.version, nginx));
    auto outbound = Outbound(c.version, "hunter2");
    ASSERT_TRUE(outbound);
    auto got = Echo(*outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
    EXPECT_EQ(CurlAt(port_) == "nginx page\n", c.curl_sees_nginx) << CurlAt(port_);
    auto handed = detour_router_->Handed();
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.front().inbound_type, "shadowtls");
    EXPECT_EQ(handed.front().inbound_detour, "ss-in");
    (void)inbound_->Close();
    inbound_.reset();
    (void)ss_->Close();
    ss_.reset();
    StopNginx();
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
    (void)inbound_->Close();
    inbound_.reset();
    (void)ss_->Close();
    ss_.reset();
    StopNginx();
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
      {"version 3", 3, false, 1, option::WildcardSNI::kAll, "ShadowTLS version 3 is not available in this build"},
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
