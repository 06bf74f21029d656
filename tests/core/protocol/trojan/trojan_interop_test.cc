// The Trojan outbound and inbound against Debian's trojan and v2ray, both
// ways, TCP and UDP, and the inbound's fallbacks reached by curl.
#include <gtest/gtest.h>

#include "core/protocol/socks/outbound.h"
#include "core/protocol/trojan/inbound.h"
#include "core/protocol/trojan/outbound.h"
#include "core/transport/v2ray/quic/quic.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;
using trojantest::EchoPacket;

// Holds what the tests tunnel between: a certificate set, a TCP echo and a UDP echo on loopback. A
// test fills the inbound options, calls StartOurs, and only then reads port_ to point an outbound,
// a peer client or curl at it. ExpectTunnel checks an outbound end to end, and the fixture's log
// and routing record then show how the inbound classified the traffic. A test that loops over
// several inbounds closes and resets inbound_ before it starts the next one.
class TrojanInteropTest : public proxytest::InboundFixture {
 protected:
  // The leaf certificate served here is verified by clients that trust pki_.ca and ask for
  // foo.test. An empty alpn leaves the server with no protocol list.
  option::InboundTLSOptions ServerTLS(std::vector<std::string> alpn = {}) {
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki_.leaf.cert_path;
    tls.key_path = pki_.leaf.key_path;
    tls.alpn = std::move(alpn);
    return tls;
  }
  // Our inbound with user "ann" (password "secret") on a free port.
  void StartOurs(option::TrojanInboundOptions options) {
    // The options come by value, so the address and default user filled in here never reach the
    // caller's copy. ListenOn must come before NewInbound, which reads the finished options.
    ListenOn(options);
    // Only an empty list gets the default. A test that sets {{"", "secret"}} has one user with an
    // empty name and keeps it.
    if (options.users.empty()) options.users = {{"ann", "secret"}};
    StartInbound(trojan::NewInbound(Context::Background(), router_, logger_, "trojan-in", options));
  }
  // A creation failure is recorded and null is returned, since ASSERT macros cannot be used in a
  // function that returns a value. Callers must check the pointer before they dereference it.
  std::shared_ptr<adapter::Outbound> Outbound(uint16_t port, const std::string& password, bool tls = true,
                                              std::optional<option::OutboundMultiplexOptions> multiplex = {}) {
    option::TrojanOutboundOptions options;
    options.multiplex = multiplex;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.password = password;
    if (tls) {
      option::OutboundTLSOptions t;
      t.enabled = true;
      t.server_name = "foo.test";
      t.certificate = {pki_.ca.pem.certificate};
      options.tls = t;
    }
    auto out = trojan::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // A TCP echo and a UDP echo through `outbound`.
  void ExpectTunnel(adapter::Outbound& outbound) {
    // Compared below with EXPECT_TRUE on ==, so a mismatch does not print 100000 bytes of pattern.
    std::string data = nettest::Pattern(100000, 7);
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return out;
    });
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data);
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await EchoPacket(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      // Only the length of this larger datagram is returned, joined to the first answer's text, so
      // one string, "ping one|1400", checks both round trips.
      auto second = co_await EchoPacket(**conn, udp_echo_.addr(), std::string(1400, 'u'));
      (void)(*conn)->Close();
      if (!second) co_return second;
      co_return *first + "|" + std::to_string(second->size());
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping one|1400");
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
};

TEST_F(TrojanInteropTest, OurOutboundThroughPeerServers) {
  proxytest::EchoServer fallback(true);
  struct Case {
    const char* name;
    proxytest::Peer peer;
  };
  std::vector<Case> cases;
  // The password must be the one given to Outbound below, as both ends derive the request key from
  // it. The fallback port is a setting this peer's configuration needs; the tunnels checked here
  // go to the echoes.
  cases.push_back({"trojan", trojantest::StartTrojanServer(pki_, "p@ss", fallback.port())});
  cases.push_back({"v2ray", trojantest::StartV2RayServer(pki_, "p@ss")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // StartPeer drops the child when its port does not come to listen, so a peer that is absent or
    // rejects its configuration stops the test here and not at a later dial.
    ASSERT_TRUE(c.peer) << "peer did not start";
    auto outbound = Outbound(c.peer.port, "p@ss");
    ASSERT_TRUE(outbound);
    ExpectTunnel(*outbound);
  }
  // Matching at position 0 makes this a prefix test; the echo's port is left out because it is not
  // fixed. The log covers the whole loop, so one matching line is enough.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound packet connection to 127.0.0.1:") == 0; }));
}

TEST_F(TrojanInteropTest, PeerClientsThroughOurInbound) {
  option::TrojanInboundOptions options;
  options.tls = ServerTLS();
  StartOurs(options);
  // With true the server answers HTTP, and what curl prints contains the request line it received.
  proxytest::EchoServer http(true);
  struct Case {
    const char* name;
    proxytest::Peer peer;
  };
  std::vector<Case> cases;
  // port_ is known only after StartOurs, so the clients have to be started after the inbound.
  cases.push_back({"trojan", trojantest::StartTrojanClient(pki_, "secret", port_)});
  cases.push_back({"v2ray", trojantest::StartV2RayClient(pki_, "secret", port_)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.peer) << "peer did not start";
    std::string socks = "127.0.0.1:" + std::to_string(c.peer.port);
    // With --socks5-hostname curl leaves the name to the proxy. That is why the inbound's log line
    // below names localhost and not an address.
    auto out = Curl({"--socks5-hostname", socks, "http://localhost:" + std::to_string(http.port()) + "/through"});
    EXPECT_NE(out.out.find("GET /through HTTP/1.1"), std::string::npos) << out.out;
    // UDP: our SOCKS5 client asks the peer's SOCKS port for an association.
    option::SOCKSOutboundOptions socks_options;
    socks_options.server = "127.0.0.1";
    socks_options.server_port = c.peer.port;
    auto client = socks::NewOutbound(Context::Background(), nullptr, logger_, "socks", socks_options);
    ASSERT_TRUE(client.ok());
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*client)->ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      // The peer's name in the text keeps an answer meant for one peer from passing as the
      // other's.
      auto got = co_await EchoPacket(**conn, udp_echo_.addr(), "datagram via " + std::string(c.name));
      (void)(*conn)->Close();
      co_return got;
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "datagram via " + std::string(c.name));
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[ann] inbound connection to localhost:") == 0; }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[ann] inbound packet connection to 127.0.0.1:") == 0; }));
  // TCP and UDP from both peers must reach the router with the same inbound tag, type and user,
  // whichever implementation sent them.
  for (const auto& m : router_->Routed()) {
    EXPECT_EQ(m.Identity().inbound, "trojan-in");
    EXPECT_EQ(m.Identity().inbound_type, "trojan");
    EXPECT_EQ(m.Identity().user, "ann");
  }
}

TEST_F(TrojanInteropTest, OurOutboundThroughOurInbound) {
  // Over TLS and over plain TCP; a user without a name is shown by position.
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls);
    option::TrojanInboundOptions options;
    // When tls is false the options stay unset and the inbound speaks plain TCP, which the
    // outbound must match.
    if (tls) options.tls = ServerTLS();
    options.users = {{"", "secret"}};
    StartOurs(options);
    auto outbound = Outbound(port_, "secret", tls);
    ASSERT_TRUE(outbound);
    ExpectTunnel(*outbound);
    // A UDP flow dialed as a stream: each write is one datagram to the
    // destination, each read one datagram back.
    auto bound = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound->DialContext(Context::Background(), "udp", udp_echo_.addr());
      if (!conn) co_return conn.error();
      // Both results are checked only after Close, so the connection is closed even when an
      // exchange fails.
      auto first = co_await tlstest::Exchange(**conn, "one", 3);
      auto second = co_await tlstest::Exchange(**conn, "two", 3);
      (void)(*conn)->Close();
      if (!first) co_return first;
      if (!second) co_return second;
      co_return *first + *second;
    });
    ASSERT_TRUE(bound.ok()) << bound.error().Text();
    EXPECT_EQ(*bound, "onetwo");
    (void)inbound_->Close();
    // Drops the finished inbound so the next pass starts its own with the other TLS setting.
    inbound_.reset();
  }
  // The log shows the user's index, 0, in place of the empty name, while the routed identity
  // checked next keeps the empty name itself.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("[0] inbound connection to 127.0.0.1:") == 0; }));
  for (const auto& m : router_->Routed()) EXPECT_EQ(m.Identity().user, "");
}

// Trojan over the V2Ray QUIC transport between our ends: a bulk stream
// both ways and a second dial sharing the QUIC connection.
TEST_F(TrojanInteropTest, OurOutboundThroughOurInboundOverQUIC) {
  // The QUIC transport's constructors, for this test only.
  v2ray::RegisterQUICConstructor(v2ray::NewQUICServer, v2ray::NewQUICClient);
  // The registration is global, so a guard undoes it even when a failed ASSERT returns early.
  // Being declared before the outbound, it is destroyed after it.
  struct Unregister {
    ~Unregister() { v2ray::RegisterQUICConstructor(nullptr, nullptr); }
  } unregister;
  option::TrojanInboundOptions options;
  options.tls = ServerTLS();
  options.transport = option::V2RayTransportOptions{};
  options.transport->type = "quic";
  StartOurs(options);
  // Built by hand because the Outbound helper takes no transport. The transport options are copied
  // from the inbound's below so that both ends agree.
  option::TrojanOutboundOptions out;
  out.server = "127.0.0.1";
  out.server_port = port_;
  out.password = "secret";
  out.tls = option::OutboundTLSOptions{};
  out.tls->enabled = true;
  out.tls->server_name = "foo.test";
  out.tls->certificate = {pki_.ca.pem.certificate};
  out.transport = options.transport;
  auto outbound = trojan::NewOutbound(Context::Background(), nullptr, logger_, "proxy", out);
  ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
  // 10 << 20 is 10485760 bytes, sent and echoed once for each dial.
  std::string data = nettest::Pattern(10 << 20, 11);
  for (int dial = 0; dial < 2; ++dial) {
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*outbound)->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto echoed = co_await tlstest::Exchange(**conn, data, data.size());
      (void)(*conn)->Close();
      co_return echoed;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(*got == data) << got->size();
  }
  // Routing counts streams and not QUIC connections: two dials give two entries.
  EXPECT_EQ(router_->Routed().size(), 2u);
  (void)(*outbound)->Close();
}

TEST_F(TrojanInteropTest, OurMultiplexedOutboundThroughOurInbound) {
  for (const char* protocol : {"smux", "yamux", "h2mux"}) {
    SCOPED_TRACE(protocol);
    option::TrojanInboundOptions options;
    options.tls = ServerTLS();
    // Padding is switched on at both ends, here and in the outbound's options below.
    options.multiplex = option::InboundMultiplexOptions{.enabled = true, .padding = true};
    StartOurs(options);
    auto outbound = Outbound(port_, "secret", true,
                             option::OutboundMultiplexOptions{
                                 .enabled = true, .protocol = protocol, .max_connections = 1, .padding = true});
    ASSERT_TRUE(outbound);
    ExpectTunnel(*outbound);
    // Each call makes one TCP and one UDP dial, so four dials share the outbound. With
    // max_connections at 1 they all have to travel in a single Trojan connection.
    ExpectTunnel(*outbound);
    (void)outbound->Close();
    (void)inbound_->Close();
    inbound_.reset();
  }
  // One Trojan connection per protocol carried every stream and flow.
  int sessions = 0;
  // Each matching line adds true, that is 1. The log is kept across the loop, so three protocols
  // with one carrying connection each give 3; a connection for each dial would give 12.
  for (const auto& text : logger_->Texts()) sessions += text.starts_with("[ann] inbound connection to mux.quorlane.arpa:444");
  EXPECT_EQ(sessions, 3);
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("outbound multiplex packet connection to "); }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("outbound multiplex connection to "); }));
}

TEST_F(TrojanInteropTest, FallbackReachedByCurl) {
  proxytest::EchoServer web(true);
  struct Case {
    bool tls;
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{{true, {"--cacert", pki_.ca.cert_path}}, {false, {}}}) {
    SCOPED_TRACE(c.tls);
    option::TrojanInboundOptions options;
    // Offering only http/1.1 keeps curl from negotiating HTTP/2, so the web server receives a
    // textual request line.
    if (c.tls) options.tls = ServerTLS({"http/1.1"});
    options.fallback = option::ServerOptions{"127.0.0.1", web.port()};
    StartOurs(options);
    std::vector<std::string> args = c.args;
    // The path is only a label. Curl sends an ordinary HTTP request with no Trojan key, and that
    // is what sends it to the fallback.
    args.push_back((c.tls ? "https://" : "http://") + Proxy() + "/wrong-password");
    auto out = Curl(args);
    // The request line must arrive whole, so the bytes the inbound consumed while looking for a
    // key have to be passed on to the fallback.
    EXPECT_EQ(out.out, "GET /wrong-password HTTP/1.1") << out.out;
    (void)inbound_->Close();
    inbound_.reset();
  }
  std::string line = "fallback connection to 127.0.0.1:" + std::to_string(web.port());
  EXPECT_TRUE(Logged([&](const auto& l) { return l.text == line; }));
}

TEST_F(TrojanInteropTest, FallbackByNegotiatedALPN) {
  proxytest::EchoServer web(true);
  option::TrojanInboundOptions options;
  options.tls = ServerTLS({"h2", "http/1.1"});
  // Only h2 has an entry and no general fallback is set, so http/1.1 and a client without ALPN are
  // both refused, each with its own message.
  options.fallback_for_alpn = {{"h2", option::ServerOptions{"127.0.0.1", web.port()}}};
  StartOurs(options);
  struct Case {
    std::string flag;
    std::string logged;  // the line that tells what happened
    log::Level level;
  };
  std::string source = "process connection from 127.0.0.1:";
  for (const auto& c : std::vector<Case>{
           {"--http2", "fallback connection to 127.0.0.1:" + std::to_string(web.port()), log::kLevelInfo},
           {"--http1.1", ": fallback disabled for ALPN: http/1.1", log::kLevelDebug},
           {"--no-alpn", ": fallback disabled by default", log::kLevelDebug},
       }) {
    SCOPED_TRACE(c.flag);
    // Curl's own result is ignored, since two of the three requests are meant to be refused; the
    // log line decides.
    Curl({"--cacert", pki_.ca.cert_path, c.flag, "https://" + Proxy() + "/alpn"});
    // The fallback line is matched by its text alone. The debug lines must also start with the
    // client's address, whose port varies and is left out.
    EXPECT_TRUE(Logged([&](const auto& l) {
      return l.level == c.level && l.text.find(c.logged) != std::string::npos &&
             (c.level == log::kLevelInfo || l.text.rfind(source, 0) == 0);
    }));
  }
  auto routed = router_->Routed();
  // Of the three requests only the h2 one was routed, and its destination is the fallback server.
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].destination.Port(), web.port());
}

TEST_F(TrojanInteropTest, WithoutFallbackABadRequestIsLoggedAndClosed) {
  option::TrojanInboundOptions options;
  options.fallback = option::ServerOptions{"", 80};  // an empty server is no fallback
  StartOurs(options);
  Curl({"http://" + Proxy() + "/"});
  EXPECT_TRUE(Logged([](const auto& l) {
    // This refusal is logged as an error, while those in the ALPN test are debug lines.
    return l.level == log::kLevelError && l.text.rfind("process connection from 127.0.0.1:", 0) == 0 &&
           l.text.ends_with(": bad request: fallback disabled");
  }));
  EXPECT_TRUE(router_->Routed().empty());
}

TEST_F(TrojanInteropTest, CreationAndDialErrors) {
  struct Case {
    const char* name;
    std::function<void(option::TrojanInboundOptions&)> edit;
    std::string error;
  };
  std::vector<Case> cases = {
      {"alpn without tls",
       [](auto& o) {
         // The address itself is valid, so the absence of TLS is the only reason to refuse.
         o.fallback_for_alpn = {{"h2", option::ServerOptions{"127.0.0.1", 80}}};
       },
       "fallback for ALPN is not supported without TLS"},
      {"alpn without server",
       [this](auto& o) {
         o.tls = ServerTLS();
         // TLS is on here, which gets past the previous check and leaves the empty server as the
         // reason. The message joins server and port, hence ":8080".
         o.fallback_for_alpn = {{"h2", option::ServerOptions{"", 8080}}};
       },
       "invalid fallback address for ALPN h2: :8080"},
      {"shared password",
       [](auto& o) {
         // The message gives the first holder of the password by position, 0, and not by its name
         // "a".
         o.users = {{"a", "pw"}, {"b", "pw"}};
       },
       "user already exists: password used by 0"},
      {"transport",
       [](auto& o) {
         o.transport = option::V2RayTransportOptions{};
         o.transport->type = "quic";
       },
       "create server transport: quic: TLS required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::TrojanInboundOptions options;
    c.edit(options);
    // These errors come from creation alone: nothing is started, and the user list is empty except
    // in the shared password case.
    auto inbound = trojan::NewInbound(Context::Background(), router_, logger_, "in", options);
    ASSERT_FALSE(inbound.ok());
    EXPECT_EQ(inbound.error().Text(), c.error);
  }
  // A network other than TCP and UDP is refused after the server was reached.
  option::TrojanInboundOptions options;
  StartOurs(options);
  auto outbound = Outbound(port_, "secret", false);
  auto icmp = RunResult(io_, [&] { return outbound->DialContext(Context::Background(), "icmp", echo_.addr()); });
  ASSERT_FALSE(icmp.ok());
  EXPECT_EQ(icmp.error().Text(), "unknown network: icmp");
}

}  // namespace
}  // namespace quorlane
