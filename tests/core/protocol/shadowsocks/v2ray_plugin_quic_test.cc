// v2ray-plugin's QUIC mode. Our Shadowsocks client, its plugin in QUIC
// mode, carries 10 MB each way into our inbound behind the V2Ray QUIC
// transport's server, stream after stream; Debian's
// ss-local through Debian's v2ray-plugin client in QUIC mode reaches the
// same server once its TLS names the ALPN protocols that client offers
// ("h2", "http/1.1"), and is refused under the transport's own "h3".
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "core/transport/v2ray/quic/quic.h"
#include "tests/core/experimental/socks_connect.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/shadowsocks/shadowsocks_peers.h"

namespace quorlane {
namespace {

constexpr const char* kPluginQUICMethod = "chacha20-ietf-poly1305";
constexpr const char* kPluginQUICPassword = "over quic";

// Hands every stream the QUIC transport accepts to the Shadowsocks inbound,
// as a plugin server hands its streams to the Shadowsocks server.
class PluginQUICInjector final : public adapter::UpstreamHandler {
 public:
  explicit PluginQUICInjector(std::shared_ptr<adapter::TCPInjectableInbound> inbound) : inbound_(std::move(inbound)) {}
  network::Task<Error> NewStream(Context ctx, network::ConnPtr conn, adapter::FlowEnds ends) override {
    adapter::InboundContext metadata;
    metadata.EditIdentity().source = std::move(ends.source);
    co_return co_await inbound_->NewStream(std::move(ctx), std::move(conn), std::move(metadata));
  }
  network::Task<Error> NewPacketFlow(Context, network::PacketConnPtr conn, adapter::FlowEnds) override {
    (void)conn->Close();
    co_return network::ErrInvalidArgument();
  }

 private:
  std::shared_ptr<adapter::TCPInjectableInbound> inbound_;
};

class V2RayPluginQUICTest : public proxytest::InboundFixture {
 protected:
  // Only the QUIC transport's constructors, and only for this test: other
  // tests of this binary see the factory without them.
  void SetUp() override { v2ray::RegisterQUICConstructor(v2ray::NewQUICServer, v2ray::NewQUICClient); }
  void TearDown() override {
    v2ray::RegisterQUICConstructor(nullptr, nullptr);
    if (server_) (void)server_->Close();
    tasks_.StopAll();
    (void)tasks_.Wait(std::chrono::seconds(5));
    InboundFixture::TearDown();
  }
  // Our inbound, and on a UDP port of its own the QUIC transport's server
  // whose TLS offers `alpn` (none: the transport's "h3").
  void StartServer(std::vector<std::string> alpn) {
    option::ShadowsocksInboundOptions inbound;
    ListenOn(inbound);
    inbound.method = kPluginQUICMethod;
    inbound.password = kPluginQUICPassword;
    auto made = shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", inbound);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    auto injectable = std::dynamic_pointer_cast<adapter::TCPInjectableInbound>(*made);
    ASSERT_TRUE(injectable);
    StartInbound(made);
    Context ctx = service::ContextWithRegistry(Context());
    option::InboundTLSOptions t;
    t.enabled = true;
    t.certificate_path = pki_.leaf.cert_path;
    t.key_path = pki_.leaf.key_path;
    t.alpn.assign(alpn.begin(), alpn.end());
    auto tls = tls::NewServerWithOptions({ctx, nullptr, t, false});
    ASSERT_TRUE(tls) << tls.error().Text();
    ASSERT_FALSE((*tls)->Start());
    auto server = v2ray::NewQUICServer(ctx, logger_, {}, *tls, std::make_shared<PluginQUICInjector>(injectable));
    ASSERT_TRUE(server) << server.error().Text();
    server_ = *server;
    boost::asio::ip::udp::socket s(io_.io());
    s.open(boost::asio::ip::udp::v4());
    s.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    auto socket = network::UdpPacketConn::Make(std::move(s));
    quic_port_ = socket->LocalAddr().Port();
    tasks_.Spawn(io_.executor(),
                 [](v2ray::ServerTransportPtr t, std::shared_ptr<network::UdpPacketConn> s) -> network::Task<void> {
                   (void)co_await t->ServePacket(s);
                 }(server_, socket));
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  v2ray::ServerTransportPtr server_;
  uint16_t quic_port_ = 0;
  network::TaskGroup tasks_;
};

TEST_F(V2RayPluginQUICTest, OurClientThroughOurServerTenMegabytesEachWay) {
  StartServer({});
  option::ShadowsocksOutboundOptions options;
  options.server = "127.0.0.1";
  options.server_port = quic_port_;
  options.method = kPluginQUICMethod;
  options.password = kPluginQUICPassword;
  options.plugin = "v2ray-plugin";
  // mux is ignored in QUIC mode: the streams reach the inbound bare.
  options.plugin_opts = "mode=quic;tls;host=foo.test;mux=4;cert=" + pki_.ca.cert_path;
  auto outbound = shadowsocks::NewOutbound(Context::Background(), nullptr, logger_, "ss-out", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
  std::string data = nettest::Pattern(10 << 20, 4);
  // Two streams in turn: the second opens on the plugin's live connection.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto got = sstest::StreamEcho(io_, **outbound, echo_.addr(), data, std::chrono::seconds(30));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].Identity().inbound_type, "shadowsocks");
  EXPECT_EQ(routed[0].destination, echo_.addr());
  (void)(*outbound)->Close();
}

TEST_F(V2RayPluginQUICTest, DebianPluginClientInQUICModeReachesOurServer) {
  std::string data = nettest::Pattern(10 << 20, 8);
  struct Case {
    const char* name;
    std::vector<std::string> alpn;
    bool reaches;
  } cases[] = {
      {"the plugin's protocols", {"h2", "http/1.1"}, true},
      {"the transport's h3", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_) (void)server_->Close();
    if (inbound_) (void)inbound_->Close();
    StartServer(c.alpn);
    auto client = sstest::StartV2RayPluginClient(quic_port_, pki_.ca.cert_path, "quic");
    ASSERT_TRUE(client) << "v2ray-plugin client did not start";
    auto local = sstest::StartSSLocal(kPluginQUICMethod, kPluginQUICPassword, client.port);
    ASSERT_TRUE(local) << "ss-local did not start";
    int fd = experimental_testing::SocksConnect(local.port, echo_.port());
    ASSERT_GE(fd, 0) << "ss-local refused the SOCKS connect";
    std::string got = sstest::FdEcho(fd, c.reaches ? data : std::string("hello"));
    if (c.reaches) {
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_TRUE(got.empty()) << got.size();
    }
  }
}

}  // namespace
}  // namespace quorlane
