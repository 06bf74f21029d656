// The VMess outbound against Debian's v2ray VMess inbound on loopback:
// 10 MB through a TCP echo for each payload security and with global
// padding (v2ray 4.34 has no authenticated lengths: the codec's vectors
// cover those), the legacy alter-ID header, plain VMess UDP to an echo,
// and the outbound's creation errors.
#include <gtest/gtest.h>

#include "core/protocol/vmess/outbound.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/common/tls/tls_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/protocol/trojan/trojan_peers.h"
#include "tests/core/protocol/vmess/vmess_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

using vmesstest::Echo;
using vmesstest::kId;
using vmesstest::StartV2RayServer;

// Pushes known bytes through a VMess outbound of ours, a spawned v2ray and an echo server, then
// compares what comes back. Tests that need a peer start v2ray first, since its port goes into the
// outbound options, and then build one outbound per payload security. ExpectEcho and the packet
// test run their coroutines on the fixture's io_ through RunResult and check the finished result.
// The creation test starts no peer and looks at the returned errors alone.
class VMessInteropTest : public proxytest::InboundFixture {
 protected:
  // Returns the Result unopened so that a test can check a failure as well as use the outbound.
  // The alter ID and packet encoding stay at their option defaults, so tests that need those build
  // the options themselves.
  Result<std::shared_ptr<adapter::Outbound>> Outbound(uint16_t port, std::string security, bool padding = false,
                                                      bool auth_length = false) {
    option::VMessOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.uuid = kId;
    options.security = std::move(security);
    options.global_padding = padding;
    options.authenticated_length = auth_length;
    return vmess::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  }
  // `data` through a stream of `outbound` to the echo and back intact.
  void ExpectEcho(adapter::Outbound& outbound, const std::string& data) {
    auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto out = co_await Echo(**conn, data);
      (void)(*conn)->Close();
      // The echo result is held until after Close, so the stream is closed whether the echo worked
      // or failed.
      co_return out;
    });
    // A failed ASSERT leaves this helper only; the calling loop goes on to its next case.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Comparing inside EXPECT_TRUE keeps megabytes of payload out of the failure message.
    EXPECT_TRUE(*got == data) << "echo differs";
  }
  // Holds the v2ray config. As a fixture member it outlives the peer, which is a local of the test
  // body.
  tlstest::TempDir dir_;
  proxytest::EchoServer echo_;
};

TEST_F(VMessInteropTest, OurOutboundThroughV2Ray) {
  // One server does for all the cases: its config names only the user and alter ID, while the
  // payload security is the client's choice per connection.
  auto peer = StartV2RayServer(dir_);
  ASSERT_TRUE(peer) << "v2ray did not start";
  struct Case {
    const char* security;
    bool padding;
    bool auth_length;
  } cases[] = {
      {"aes-128-gcm", false, false}, {"chacha20-poly1305", false, false}, {"none", false, false},
      {"zero", false, false},        {"aes-128-gcm", true, false},        {"chacha20-poly1305", true, false}
  };
  // 10 << 20 is 10,485,760 bytes, which Echo writes as 104 pieces of 100,000 and a last one of
  // 85,760.
  std::string data = nettest::Pattern(10 << 20, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.security) + (c.padding ? " padded" : "") + (c.auth_length ? " auth-length" : ""));
    auto outbound = Outbound(peer.port, c.security, c.padding, c.auth_length);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    ExpectEcho(**outbound, data);
  }
  // Comparing find with 0 demands that the line starts with this text. One matching line from any
  // of the cases is enough.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound connection to 127.0.0.1:") == 0; }));
}

// Plain VMess UDP through v2ray to a UDP echo, for a sealed and an open payload.
TEST_F(VMessInteropTest, PacketsThroughV2Ray) {
  auto peer = StartV2RayServer(dir_);
  ASSERT_TRUE(peer) << "v2ray did not start";
  trojantest::UdpEcho udp_echo;
  for (const char* security : {"aes-128-gcm", "none"}) {
    SCOPED_TRACE(security);
    auto outbound = Outbound(peer.port, security, true);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*outbound)->ListenPacket(Context::Background(), udp_echo.addr());
      if (!conn) co_return conn.error();
      // Both packets use one connection, so the second also shows that the chunk state on each
      // side carries on after the first.
      auto first = co_await trojantest::EchoPacket(**conn, udp_echo.addr(), "ping one");
      if (!first) co_return first;
      auto second = co_await trojantest::EchoPacket(**conn, udp_echo.addr(), std::string(1400, 'u'));
      (void)(*conn)->Close();
      if (!second) co_return second;
      // The text of the first reply and the length of the second are joined, so a single
      // comparison covers both.
      co_return *first + "|" + std::to_string(second->size());
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "ping one|1400");
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.find("outbound packet connection to 127.0.0.1:") == 0; }));
}

// The legacy header (alter_id 4) against a v2ray user with alter IDs.
TEST_F(VMessInteropTest, LegacyHeaderThroughV2Ray) {
  // The server needs the same alter ID count as the outbound below; StartV2RayServer otherwise
  // configures 0.
  auto peer = StartV2RayServer(dir_, 4);
  ASSERT_TRUE(peer) << "v2ray did not start";
  std::string data = nettest::Pattern(1 << 20, 5);
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    SCOPED_TRACE(security);
    // Built by hand because the Outbound helper has no alter ID parameter.
    option::VMessOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = peer.port;
    options.uuid = kId;
    options.security = security;
    options.alter_id = 4;
    auto outbound = vmess::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    ExpectEcho(**outbound, data);
  }
}

TEST_F(VMessInteropTest, CreationErrors) {
  // The error is expected from creation itself, with no dial, so port 1 needs no listener.
  auto bad = Outbound(1, "aes-256-cfb");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "vmess: unsupported security type: aes-256-cfb");
  option::VMessOutboundOptions options;
  options.server = "127.0.0.1";
  options.server_port = 1;
  // The user ID is left unset too, yet the expected text names the encoding: that check has to
  // report ahead of any complaint about the ID.
  options.packet_encoding = "xudp2";
  auto encoding = vmess::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  ASSERT_FALSE(encoding.ok());
  EXPECT_EQ(encoding.error().Text(), "unknown packet encoding: xudp2");
}

}  // namespace
}  // namespace quorlane
