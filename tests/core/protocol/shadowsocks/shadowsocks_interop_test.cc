// The Shadowsocks outbound against Debian's ss-server, TCP and UDP, for
// every AEAD and stream-cipher method both speak, and its refusals at
// creation; the inbound behind Debian's v2ray-plugin, with ss-local as the
// client.
#include <gtest/gtest.h>

#include "core/protocol/shadowsocks/inbound.h"
#include "core/protocol/shadowsocks/outbound.h"
#include "tests/core/experimental/socks_connect.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/shadowsocks/shadowsocks_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

using sstest::StartSSServer;

// The peers are separate programs started by the sstest helpers, each reached on its own port. In
// most tests our outbound dials the peer, which connects on to echo_ or udp_echo_; one test turns
// this around and puts our inbound at the end of the chain.
class ShadowsocksInteropTest : public proxytest::InboundFixture {
 protected:
  // Returns the Result as it is, for tests that look at the error. The server address and port are
  // overwritten here, so callers set only the method, password and extras.
  Result<std::shared_ptr<adapter::Outbound>> Outbound(uint16_t port, option::ShadowsocksOutboundOptions options) {
    options.server = "127.0.0.1";
    options.server_port = port;
    return shadowsocks::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  }
  // Shorthand for plain setups that must succeed. It records a failure and returns null on
  // refusal, so callers check the pointer first.
  std::shared_ptr<adapter::Outbound> Outbound(uint16_t port, const std::string& method, const std::string& password) {
    option::ShadowsocksOutboundOptions options;
    options.method = method;
    options.password = password;
    auto out = Outbound(port, options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // Sends `data` on a stream to `to` and reads back as much (5 s at most).
  Result<std::string> StreamEcho(adapter::Outbound& outbound, network::Socksaddr to, const std::string& data) {
    return sstest::StreamEcho(io_, outbound, std::move(to), data);
  }

  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
};

TEST_F(ShadowsocksInteropTest, EveryMethodThroughSSServer) {
  // Spans many chunks and a write larger than one sealed batch.
  std::string data = nettest::Pattern(300000, 11);
  // Holds the name unresolved; the log check at the end of this test shows that it stayed so on
  // our side.
  auto by_name = network::Socksaddr::FromFqdn("localhost", echo_.port());
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
        "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
        "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    // A new server for every method, since each one is started with a single method and password.
    auto peer = StartSSServer(method, "p@ss w0rd");
    ASSERT_TRUE(peer) << "ss-server did not start";
    auto outbound = Outbound(peer.port, method, "p@ss w0rd");
    ASSERT_TRUE(outbound);
    auto got = StreamEcho(*outbound, echo_.addr(), data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    // A name travels as a name and the server resolves it.
    auto named = StreamEcho(*outbound, by_name, "hello by name");
    ASSERT_TRUE(named.ok()) << named.error().Text();
    EXPECT_EQ(*named, "hello by name");

    // Two datagrams go over one packet connection, so the second also shows that the session
    // survives the first. Its size alone is reported, which gives "ping one|1400" and keeps a
    // mismatch short.
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound->ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      auto second = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), std::string(1400, 'u'));
      (void)(*conn)->Close();
      // Looked at only after the connection is closed, so a failed second echo leaves nothing
      // open.
      if (!second) co_return second;
      co_return *first + "|" + std::to_string(second->size());
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping one|1400");

    // A UDP flow dialled as a stream: one datagram per write and read.
    auto bound = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      // DialContext with a UDP network gives a stream-like connection tied to one destination,
      // unlike ListenPacket above, where every packet names its target.
      auto conn = co_await outbound->DialContext(Context::Background(), "udp4", udp_echo_.addr());
      if (!conn) co_return conn.error();
      (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      // 12 is the length of "one datagram". The read deadline set just before keeps a lost
      // datagram from blocking the read for good.
      auto out = co_await tlstest::Exchange(**conn, "one datagram", 12);
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(bound.ok()) << bound.error().Text();
    EXPECT_EQ(*bound, "one datagram");
  }
  // The name appears in our log in place of an address, so it was not resolved before being handed
  // on.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound connection to localhost:") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound packet connection to 127.0.0.1:") == 0; }));
}

TEST_F(ShadowsocksInteropTest, ObfsPluginThroughObfsServer) {
  std::string data = nettest::Pattern(100000, 4);
  // One ss-server serves both modes. Each obfs-server stands in front of it, and the outbound
  // dials obfs.port and not peer.port.
  auto peer = StartSSServer("aes-128-gcm", "obfs pw");
  ASSERT_TRUE(peer) << "ss-server did not start";
  for (const char* mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    auto obfs = sstest::StartObfsServer(mode, peer.port);
    ASSERT_TRUE(obfs) << "obfs-server did not start";
    option::ShadowsocksOutboundOptions options;
    options.method = "aes-128-gcm";
    options.password = "obfs pw";
    options.plugin = "obfs-local";
    options.plugin_opts = std::string("obfs=") + mode + ";obfs-host=www.example.test";
    auto outbound = Outbound(obfs.port, options);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    for (int i = 0; i < 2; ++i) {  // each stream is a new disguised connection
      auto got = StreamEcho(**outbound, echo_.addr(), data);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(*got == data);
    }
  }
}

// v2ray-plugin's multiplexing (one Mux.Cool sub-connection per WebSocket
// stream, any count behaving as one), with and without TLS. The plugin's
// server serves nothing but multiplexed streams.
TEST_F(ShadowsocksInteropTest, V2RayPluginThroughPluginServer) {
  // 10 << 20 is 10485760 bytes.
  std::string data = nettest::Pattern(10 << 20, 6);
  auto peer = StartSSServer("chacha20-ietf-poly1305", "plugin pw");
  ASSERT_TRUE(peer) << "ss-server did not start";
  tlstest::Pki pki;
  // `options` is both the plugin's option text and the name shown when a case fails; `tls` also
  // decides which certificates are passed.
  struct Case {
    bool tls;
    const char* options;
  } cases[] = {
      {false, "path=/ws"}, {false, "path=/ws;mux=4"}, {true, "tls;host=foo.test;path=/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // With TLS the server gets the leaf certificate and its key, while the client side below is
    // given only the CA to check it against.
    auto plugin = c.tls ? sstest::StartV2RayPluginServer(peer.port, pki.leaf.cert_path, pki.leaf.key_path)
                        : sstest::StartV2RayPluginServer(peer.port);
    ASSERT_TRUE(plugin) << "v2ray-plugin did not start";
    option::ShadowsocksOutboundOptions options;
    options.method = "chacha20-ietf-poly1305";
    options.password = "plugin pw";
    options.plugin = "v2ray-plugin";
    // The last case becomes "tls;host=foo.test;path=/ws;cert=" followed by the CA's path. The
    // parentheses are needed because + binds tighter than the conditional.
    options.plugin_opts = std::string(c.options) + (c.tls ? ";cert=" + pki.ca.cert_path : "");
    auto outbound = Outbound(plugin.port, options);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    // The second round opens a stream through a plugin setup that has already carried one to its
    // end.
    for (int i = 0; i < 2; ++i) {
      auto got = StreamEcho(**outbound, echo_.addr(), data);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(*got == data);
    }
  }
}

// The inbound behind v2ray-plugin's server: ss-local through the plugin's
// client carries 10 MB through its SOCKS port over WebSocket, with and
// without TLS, and the plugin server hands each stream to us as plain
// Shadowsocks.
TEST_F(ShadowsocksInteropTest, InboundBehindV2RayPluginServer) {
  // These options are read again below: ss-local gets its method and password from them, so both
  // ends agree.
  option::ShadowsocksInboundOptions inbound;
  ListenOn(inbound);
  inbound.method = "chacha20-ietf-poly1305";
  inbound.password = "behind plugin";
  // Started once for both rounds. Only the programs in front of it change, since TLS ends at the
  // plugin server and the inbound sees the same protocol either way.
  StartInbound(shadowsocks::NewInbound(Context::Background(), router_, logger_, "ss-in", inbound));
  std::string data = nettest::Pattern(10 << 20, 9);
  tlstest::Pki pki;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "ws+tls" : "ws");
    auto plugin = tls ? sstest::StartV2RayPluginServer(port_, pki.leaf.cert_path, pki.leaf.key_path)
                      : sstest::StartV2RayPluginServer(port_);
    ASSERT_TRUE(plugin) << "v2ray-plugin server did not start";
    // The whole path is: the test's socket, ss-local, the plugin's client, the plugin's server,
    // our inbound, the echo server. Each program is started with the port of the one behind it, so
    // they come up in reverse order.
    auto client = sstest::StartV2RayPluginClient(plugin.port, tls ? pki.ca.cert_path : "");
    ASSERT_TRUE(client) << "v2ray-plugin client did not start";
    auto local = sstest::StartSSLocal(inbound.method, inbound.password, client.port);
    ASSERT_TRUE(local) << "ss-local did not start";
    int fd = experimental_testing::SocksConnect(local.port, echo_.port());
    ASSERT_GE(fd, 0) << "ss-local refused the SOCKS connect";
    std::string got = sstest::FdEcho(fd, data);
    // Checked apart from the content, so a short stream shows its byte count and not just a false
    // comparison.
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("inbound connection to 127.0.0.1:") == 0; }));
}

TEST_F(ShadowsocksInteropTest, WrongPasswordGetsNothingBack) {
  auto peer = StartSSServer("aes-256-gcm", "right");
  ASSERT_TRUE(peer) << "ss-server did not start";
  auto outbound = Outbound(peer.port, "aes-256-gcm", "wrong");
  ASSERT_TRUE(outbound);
  auto got = StreamEcho(*outbound, echo_.addr(), "secret data");
  // An error and wrong or missing bytes are all acceptable outcomes. Only getting the sent text
  // back would show that the server had opened the request.
  EXPECT_FALSE(got.ok() && *got == "secret data");
  // The server cannot open a datagram sealed with another key, so no echo comes and the exchange
  // has to end in an error.
  auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->ListenPacket(Context::Background(), udp_echo_.addr());
    if (!conn) co_return conn.error();
    auto out = co_await trojantest::EchoPacket(**conn, udp_echo_.addr(), "ping");
    (void)(*conn)->Close();
    co_return out;
  });
  EXPECT_FALSE(echoed.ok());
}

TEST_F(ShadowsocksInteropTest, CreationRefusals) {
  struct Case {
    const char* method;
    const char* password;
    const char* plugin;
    const char* error;
  };
  // The outbound wants a 2022 key of exactly the method's length, so a longer one is refused. A
  // colon separates several keys, which the chacha20 method does not take. A plugin name is looked
  // up whole, so the trailing semicolon makes it unknown.
  const Case cases[] = {
      {"AES-128-GCM", "x", "", "unknown method: AES-128-GCM"},
      {"", "x", "", "unknown method: "},
      {"aes-128-gcm", "", "", "missing password"},
      {"2022-blake3-aes-128-gcm", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", "", "bad key length, required 16, got 32"},
      {"2022-blake3-chacha20-poly1305",
       "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", "",
       "Shadowsocks 2022 EIH support only available in AES ciphers"},
      {"xchacha20", "", "", "missing password"},
      {"aes-128-gcm", "x", "obfs-local;", "plugin not found: obfs-local;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    option::ShadowsocksOutboundOptions options;
    options.method = c.method;
    options.password = c.password;
    options.plugin = c.plugin;
    // Port 1 is only a placeholder: these checks happen at creation, and nothing is dialled.
    auto out = Outbound(1, options);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.error);
  }
  // "none" is the one method here that is accepted without a password.
  option::ShadowsocksOutboundOptions none;
  none.method = "none";
  EXPECT_TRUE(Outbound(1, none).ok());
  option::ShadowsocksOutboundOptions over_tcp;
  over_tcp.method = "aes-128-gcm";
  over_tcp.password = "x";
  // Both features are set at once, and "quic" is not a multiplex protocol the outbound knows.
  over_tcp.udp_over_tcp = option::UDPOverTCPOptions{.enabled = true};
  over_tcp.multiplex = option::OutboundMultiplexOptions{.enabled = true, .protocol = "quic"};
  // With UDP over TCP the multiplex settings are not looked at.
  EXPECT_TRUE(Outbound(1, over_tcp).ok());
  // With UDP over TCP taken away, the same multiplex setting is read and refused, which shows that
  // it was skipped before and not accepted.
  over_tcp.udp_over_tcp.reset();
  EXPECT_EQ(Outbound(1, over_tcp).error().Text(), "unknown protocol: quic");
}

}  // namespace
}  // namespace quorlane
