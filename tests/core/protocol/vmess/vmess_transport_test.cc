// VMess over the WebSocket (plain and TLS) and HTTP/2+TLS transports
// against Debian's v2ray in both directions: our outbound to its VMess
// inbound, and its client to our inbound (whose header protection is off
// behind a transport), 10 MB through a TCP echo each way per case.
#include <gtest/gtest.h>

#include "core/protocol/socks/outbound.h"
#include "core/protocol/vmess/inbound.h"
#include "core/protocol/vmess/outbound.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/protocol/v2ray_transport_options.h"
#include "tests/core/protocol/vmess/vmess_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Runs a table of transports in both directions and compares a large echoed pattern each time. A
// row describes one transport twice, as our options and as v2ray's JSON, and the two have to agree
// on path, host and TLS. In one direction our VMess outbound dials a v2ray server; in the other a
// SOCKS outbound of ours dials a v2ray client, which dials our VMess inbound. Both therefore end
// in an adapter::Outbound, and ExpectEcho can drive either. Each row picks its port before writing
// the config that names it, and starts its own peer.
struct VMessTransportCase {
  const char* name;
  option::V2RayTransportOptions transport;
  std::string network, settings;  // v2ray's names for it
  bool tls;
};

// The path and host in our options must equal those in the JSON beside them. foo.test is also the
// TLS server name that OurOutbound sends.
std::vector<VMessTransportCase> VMessTransportCases() {
  return {
      {"ws", proxytest::Ws("/ws"), "ws", R"({"path": "/ws"})", false},
      {"ws+tls", proxytest::Ws("/ws"), "ws", R"({"path": "/ws"})", true},
      {"http (h2+tls)", proxytest::Http("/h2", {"foo.test"}), "http", R"({"path": "/h2", "host": ["foo.test"]})",
       true},
  };
}

class VMessTransportTest : public proxytest::InboundFixture {
 protected:
  // Returns null after recording a test failure, so callers must check the pointer before they use
  // it.
  std::shared_ptr<adapter::Outbound> OurOutbound(uint16_t port, const VMessTransportCase& c) {
    option::VMessOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.uuid = vmesstest::kId;
    options.security = "aes-128-gcm";
    options.transport = c.transport;
    if (c.tls) {
      option::OutboundTLSOptions t;
      t.enabled = true;
      t.server_name = "foo.test";
      // The leaf certificate belongs to the test's own CA, which a system store would not hold, so
      // the outbound is given that CA directly.
      t.certificate = {pki_.ca.pem.certificate};
      options.tls = t;
    }
    auto out = vmess::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // Must run before a v2ray client config is written, because that config contains port_, the port
  // of this inbound.
  void StartOurs(const VMessTransportCase& c) {
    option::VMessInboundOptions options;
    ListenOn(options);
    // The name "ann" returns as the prefix of the log line checked at the end of the inbound test.
    // The 0 matches the alterId in v2ray's client config.
    options.users = {{"ann", vmesstest::kId, 0}};
    options.transport = c.transport;
    if (c.tls) {
      option::InboundTLSOptions t;
      t.enabled = true;
      t.certificate_path = pki_.leaf.cert_path;
      t.key_path = pki_.leaf.key_path;
      options.tls = t;
    }
    StartInbound(vmess::NewInbound(Context::Background(), router_, logger_, "vmess-in", options));
  }
  // Rows reuse the same file name, so each overwrites the config of the row before. The earlier
  // peer is local to the loop body and already gone by then. `port` has to be the one the config
  // listens on.
  proxytest::Peer StartV2Ray(const std::string& name, const std::string& config, uint16_t port) {
    return trojantest::StartPeer({"v2ray", "-config", pki_.dir.Write(name, config)}, port);
  }
  // 10 MB to the echo and back through `outbound`, intact.
  void ExpectEcho(adapter::Outbound& outbound) {
    std::string data = nettest::Pattern(10 << 20, 13);
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await vmesstest::Echo(**conn, data);
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // A short echo shows up here as two byte counts, while the next check can only say that the
    // content differs.
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data) << "echo differs";
  }

  tlstest::Pki pki_;
  proxytest::EchoServer echo_;
};

TEST_F(VMessTransportTest, OurOutboundThroughV2Ray) {
  for (const auto& c : VMessTransportCases()) {
    SCOPED_TRACE(c.name);
    uint16_t port = proxytest::FreePort();
    // V2RayStream gets the row's v2ray names, and its last argument is true here, where v2ray is
    // the server, and false in the client test.
    auto peer = StartV2Ray("v2ray-vmess-transport-server.json", R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "vmess",
        "settings": {"clients": [{"id": ")" + std::string(vmesstest::kId) + R"(", "alterId": 0}]}, )" +
                                                             proxytest::V2RayStream(pki_, c.network, c.settings, c.tls, true) + R"(}],
      "outbounds": [{"protocol": "freedom"}]})",
                           port);
    ASSERT_TRUE(peer) << "v2ray did not start";
    auto outbound = OurOutbound(port, c);
    // Stops before the dereference below when OurOutbound returned null.
    ASSERT_TRUE(outbound);
    ExpectEcho(*outbound);
  }
}

TEST_F(VMessTransportTest, V2RayClientThroughOurInbound) {
  for (const auto& c : VMessTransportCases()) {
    SCOPED_TRACE(c.name);
    StartOurs(c);
    uint16_t port = proxytest::FreePort();
    // The bytes go from our SOCKS outbound to v2ray's socks port, then as VMess over the row's
    // transport to our inbound, whose router sends them on to the echo. The user ID and alterId
    // must match those set in StartOurs.
    auto peer = StartV2Ray("v2ray-vmess-transport-client.json", R"({"log": {"loglevel": "warning"},
      "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "protocol": "socks",
        "settings": {"ip": "127.0.0.1"}}],
      "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": )" +
                                                             std::to_string(port_) + R"(,
        "users": [{"id": ")" + std::string(vmesstest::kId) + R"(", "alterId": 0, "security": "aes-128-gcm"}]}]}, )" +
                                                             proxytest::V2RayStream(pki_, c.network, c.settings, c.tls, false) + R"(}]})",
                           port);
    ASSERT_TRUE(peer) << "v2ray did not start";
    option::SOCKSOutboundOptions socks_options;
    socks_options.server = "127.0.0.1";
    socks_options.server_port = peer.port;
    auto socks = socks::NewOutbound(Context::Background(), nullptr, logger_, "socks", socks_options);
    ASSERT_TRUE(socks.ok());
    ExpectEcho(**socks);
    (void)inbound_->Close();
    // The inbound is closed and dropped at the end of each row, so the next StartOurs begins with
    // none in place and its own transport.
    inbound_.reset();
  }
  // The [ann] prefix shows that the inbound matched the ID to the configured user and did not
  // merely accept the connection.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
}

}  // namespace
}  // namespace quorlane
