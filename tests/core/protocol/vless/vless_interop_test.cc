// The VLESS outbound and inbound against Debian's v2ray (4.34, plain VLESS)
// both ways over plain TCP and over TLS: 10 MB through a TCP echo each
// way and plain VLESS UDP to an echo; then our ends together, with the
// server's refusals, Vision refused through a transport, the UUID text
// rule and the creation errors.
#include <gtest/gtest.h>

#include "core/protocol/socks/outbound.h"
#include "core/protocol/vless/inbound.h"
#include "core/protocol/vless/outbound.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/v2ray_transport_options.h"
#include "tests/core/protocol/vless/vless_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;
using trojantest::EchoPacket;

// Runs VLESS tunnels end to end over loopback, with our code on one side or both and v2ray on the
// other, and compares what comes back from the echo servers. A test builds options, starts the
// listening end, makes an outbound with Outbound and hands it to ExpectTunnel, which drives one
// stream through Stream and then one packet flow. The tests share the certificates in pki_ and the
// two echo servers, along with the loop, router, logger and port of the base fixture. port_ is
// used only after the inbound has been started. The refusal tests check the exact error or log
// text.
class VlessInteropTest : public proxytest::InboundFixture {
 protected:
  // Our server is given the same leaf files that StreamSettings gives v2ray's server, so both
  // directions run on one certificate.
  option::InboundTLSOptions ServerTLS() {
    option::InboundTLSOptions tls;
    tls.enabled = true;
    tls.certificate_path = pki_.leaf.cert_path;
    tls.key_path = pki_.leaf.key_path;
    return tls;
  }
  // The default user has the ID written into v2ray's configs and no flow, and its name is what the
  // "[ann]" log checks look for.
  void StartOurs(bool tls, std::vector<option::VLESSUser> users = {{"ann", vlesstest::kUserId, ""}}) {
    option::VLESSInboundOptions options;
    ListenOn(options);
    if (tls) options.tls = ServerTLS();
    options.users = std::move(users);
    StartInbound(vless::NewInbound(Context::Background(), router_, logger_, "vless-in", options));
  }
  option::VLESSOutboundOptions OutboundOptions(uint16_t port, bool tls, std::string uuid = vlesstest::kUserId) {
    option::VLESSOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    options.uuid = std::move(uuid);
    options.packet_encoding = "";  // plain VLESS UDP, what v2ray speaks
    if (tls) {
      option::OutboundTLSOptions t;
      t.enabled = true;
      t.server_name = "foo.test";
      // Our client is given the test CA and the name foo.test to check the server by, while
      // v2ray's client is set to allowInsecure.
      t.certificate = {pki_.ca.pem.certificate};
      options.tls = t;
    }
    return options;
  }
  // Returns null after recording the failure, because ASSERT cannot be used in a function that
  // returns a value. Callers must therefore assert the pointer before using it.
  std::shared_ptr<adapter::Outbound> Outbound(const option::VLESSOutboundOptions& options) {
    auto out = vless::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : nullptr;
  }
  // The coroutine captures by reference, which holds because RunResult hands back its finished
  // result before the arguments of Stream go away.
  Result<std::string> Stream(adapter::Outbound& outbound, const std::string& data) {
    return RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      // The result is kept and not returned at once, so the connection is closed whether the echo
      // succeeded or failed.
      auto out = co_await vlesstest::Echo(**conn, data);
      (void)(*conn)->Close();
      co_return out;
    });
  }
  // 10 MB through a stream and two datagrams through a flow of `outbound`.
  void ExpectTunnel(adapter::Outbound& outbound, size_t size = 10 << 20) {
    std::string data = nettest::Pattern(size, 7);
    auto got = Stream(outbound, data);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 10 MB each.
    EXPECT_TRUE(*got == data) << "echo differs";
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await EchoPacket(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      // The first datagram is checked by content, this larger one by length only, so a good run
      // yields "ping one|1400".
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

// Each round starts its own v2ray server, since the TLS choice is part of the config the peer is
// started with.
TEST_F(VlessInteropTest, OurOutboundThroughV2Ray) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    auto peer = vlesstest::StartV2RayServer(pki_, tls);
    ASSERT_TRUE(peer) << "v2ray did not start";
    auto outbound = Outbound(OutboundOptions(peer.port, tls));
    ASSERT_TRUE(outbound);
    ExpectTunnel(*outbound);
  }
  // The prefix stops before the port number, and one matching line from either round is enough.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("outbound connection to 127.0.0.1:"); }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("outbound packet connection to 127.0.0.1:"); }));
}

// Traffic passes from our SOCKS client to v2ray's SOCKS port, then as VLESS to our inbound, and
// from there to the echo servers. The inbound has to start first because v2ray's config needs
// port_.
TEST_F(VlessInteropTest, V2RayClientThroughOurInbound) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    StartOurs(tls);
    auto peer = vlesstest::StartV2RayClient(pki_, tls, port_);
    ASSERT_TRUE(peer) << "v2ray did not start";
    // Our SOCKS5 client drives the peer's SOCKS port.
    option::SOCKSOutboundOptions socks_options;
    socks_options.server = "127.0.0.1";
    socks_options.server_port = peer.port;
    auto client = socks::NewOutbound(Context::Background(), nullptr, logger_, "socks", socks_options);
    ASSERT_TRUE(client.ok());
    ExpectTunnel(**client);
    (void)inbound_->Close();
    // The next round starts a new inbound with the other TLS setting, so the old one is closed and
    // dropped here.
    inbound_.reset();
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound packet connection to 127.0.0.1:"); }));
  // Streams and packet flows alike must reach the router under the inbound's tag, its type and the
  // user's name.
  for (const auto& m : router_->Routed()) {
    EXPECT_EQ(m.Identity().inbound, "vless-in");
    EXPECT_EQ(m.Identity().inbound_type, "vless");
    EXPECT_EQ(m.Identity().user, "ann");
  }
}

TEST_F(VlessInteropTest, OurEnds) {
  // A word as the UUID on both sides names one ID; a user without a name
  // is shown by number; the later of two users with one ID is the one.
  StartOurs(true, {{"first", "alice", ""}, {"", "alice", ""}});
  auto outbound = Outbound(OutboundOptions(port_, true, "alice"));
  ASSERT_TRUE(outbound);
  ExpectTunnel(*outbound, 1 << 20);
  // Dialing "udp" gives a connection tied to one destination, a different path from the
  // ListenPacket flow that ExpectTunnel uses. Both exchanges finish before the close, and their
  // errors are looked at afterwards.
  auto bound = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->DialContext(Context::Background(), "udp", udp_echo_.addr());
    if (!conn) co_return conn.error();
    auto first = co_await tlstest::Exchange(**conn, "one", 3);
    auto second = co_await tlstest::Exchange(**conn, "two", 3);
    (void)(*conn)->Close();
    if (!first) co_return first;
    if (!second) co_return second;
    co_return *first + *second;
  });
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_EQ(*bound, "onetwo");
  // Users are numbered from 0, so "[1]" is the second entry, which shows that it replaced "first"
  // under the shared ID.
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[1] inbound connection to 127.0.0.1:"); }));
  // The number appears only in the log; the routed metadata keeps the empty name.
  for (const auto& m : router_->Routed()) EXPECT_EQ(m.Identity().user, "");
}

TEST_F(VlessInteropTest, Refusals) {
  // The flow "other" is accepted in the user list and refused only when a request arrives that
  // names it.
  StartOurs(false, {{"ann", vlesstest::kUserId, ""}, {"vis", "vision user", "xtls-rprx-vision"}, {"odd", "odd user", "other"}});
  // The ID, flow and command go into a handwritten request, and `logged` is how the server's log
  // line must end.
  struct Case {
    const char* name;
    std::string uuid;
    // The flow is compared with the user's before it is looked up: "odd user" with no flow gives a
    // mismatch, while the same user with "other" passes that check and fails as an unknown flow.
    std::string flow;
    uint8_t command;
    std::string logged;
  } cases[] = {
      {"unknown id", "nobody", "", vless::kCommandTCP,
       "unknown UUID: " + vless::UuidString(vless::UuidFromText("nobody"))},
      {"vision over udp", "vision user", "xtls-rprx-vision", vless::kCommandUDP,
       "xtls-rprx-vision flow does not support UDP"},
      {"flow the user lacks", "odd user", "", vless::kCommandTCP, "flow mismatch: expected other, but got none"},
      {"vision for a plain user", vlesstest::kUserId, "xtls-rprx-vision", vless::kCommandTCP,
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"a flow the server lacks", "odd user", "other", vless::kCommandTCP, "unknown flow: other"},
      {"vision without tls", "vision user", "xtls-rprx-vision", vless::kCommandTCP,
       "initialize vision: connection is not over TLS"},
      {"unknown command", vlesstest::kUserId, "", 7, "unknown command: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outbound checks its own flow, so requests are written here.
    vless::Request request{vless::UuidFromText(c.uuid), c.flow, c.command, echo_.addr()};
    // PutRequest writes through a bare pointer, so the buffer gets its exact size from
    // RequestLength first.
    std::vector<std::byte> header(*vless::RequestLength(request));
    vless::PutRequest(header.data(), request);
    // Refused: nothing comes back before the connection ends.
    int fd = nettest::PosixConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(nettest::WriteAll(fd, std::string(reinterpret_cast<const char*>(header.data()), header.size())));
    std::string answer;
    nettest::ReadToEnd(fd, answer, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_EQ(answer, "");
    std::string want = "process connection from 127.0.0.1:";
    // The client's port stands between the two matched parts. Every case ends in a different text,
    // so a line left by an earlier case cannot satisfy a later one.
    EXPECT_TRUE(Logged([&](const auto& l) {
      return l.text.starts_with(want) && l.text.ends_with(": " + c.logged);
    })) << c.logged;
  }
}

// Through a framing transport the TLS connection carries the transport's
// frames, so a flow that would leave it for the socket is refused at the
// dial, whichever TLS client is under the transport.
TEST_F(VlessInteropTest, VisionOverATransportIsRefused) {
  // Both ends use the same transport options, so a differing path cannot be what makes the dial
  // fail.
  const option::V2RayTransportOptions ws = proxytest::Ws("/ws");
  option::VLESSInboundOptions in;
  ListenOn(in);
  in.tls = ServerTLS();
  in.transport = ws;
  in.users = {{"vis", vlesstest::kUserId, "xtls-rprx-vision"}};
  StartInbound(vless::NewInbound(Context::Background(), router_, logger_, "vless-in", in));
  for (const char* fingerprint : {"", "chrome"}) {
    SCOPED_TRACE(*fingerprint ? fingerprint : "openssl");
    auto options = OutboundOptions(port_, true);
    options.flow = "xtls-rprx-vision";
    options.transport = ws;
    // options.tls is an optional that OutboundOptions fills only when its TLS argument is true, as
    // it is here.
    if (*fingerprint) options.tls->utls = option::OutboundUTLSOptions{true, fingerprint};
    auto outbound = Outbound(options);
    ASSERT_TRUE(outbound);
    auto dialed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound->DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      (void)(*conn)->Close();
      // A dial that succeeds returns an empty string, which makes the ASSERT_FALSE below fail.
      co_return std::string();
    });
    ASSERT_FALSE(dialed.ok());
    EXPECT_EQ(dialed.error().Text(), "initialize vision: connection is not over TLS");
  }
}

TEST_F(VlessInteropTest, CreationErrors) {
  struct Case {
    const char* name;
    // The flow case sets this to an empty string, so that the flow is the only bad value in it.
    std::optional<std::string> encoding;
    std::string flow;
    const char* error;
  } cases[] = {
      {"encoding", "xudp2", "", "unknown packet encoding: xudp2"},
      {"flow", "", "xtls-rprx-direct", "unsupported flow: xtls-rprx-direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = OutboundOptions(1, false);
    options.packet_encoding = c.encoding;
    options.flow = c.flow;
    // Called directly because the Outbound helper would record the expected error as a test
    // failure.
    auto made = vless::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text(), c.error);
  }
  // A domain under packetaddr is refused at the dial.
  auto options = OutboundOptions(1, false);
  // This encoding passes creation; only the domain given to ListenPacket is refused. The expected
  // text is not a connection error, though no server was started for port 1.
  options.packet_encoding = "packetaddr";
  auto outbound = Outbound(options);
  ASSERT_TRUE(outbound);
  auto refused = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->ListenPacket(Context::Background(), network::Socksaddr::FromFqdn("a.test", 53));
    if (!conn) co_return conn.error();
    co_return std::string();
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "packetaddr: domain destination is not supported");
}

}  // namespace
}  // namespace quorlane
