// Mux.Cool sessions end to end. Debian's v2ray (4.34) as the multiplexing
// client of our VMess and VLESS inbounds: 10 MB through one sub-connection,
// four at once, and UDP, all over one carrying connection; our XUDP client
// against v2ray's VMess inbound; and XUDP (full-cone: two peers through
// one flow) and the packet-address encoding between our own ends.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/protocol/socks/outbound.h"
#include "core/protocol/vless/inbound.h"
#include "core/protocol/vless/outbound.h"
#include "core/protocol/vmess/inbound.h"
#include "core/protocol/vmess/outbound.h"
#include "core/transport/packetaddr/packet_conn.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/protocol/vless/vless_peers.h"
#include "tests/core/protocol/vmess/vmess_peers.h"

namespace quorlane {
namespace {

using proxytest::RunResult;

// Sends `data` to `to` and reads the answer, which must come from `to`.
network::Task<Result<std::string>> MuxcoolEchoFrom(network::PacketConn& conn, network::Socksaddr to,
                                                   std::string data) {
  // The payload is copied behind kPacketHeadroom free bytes, and the receive buffer below is reset
  // to the same offset.
  network::Buffer out = network::Buffer::Copy(std::as_bytes(std::span(data)), network::kPacketHeadroom);
  if (Error err = co_await conn.WritePacket(out, to)) co_return err;
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  network::Buffer in = network::Buffer::Get(network::kLargeBufferSize);
  in.Reset(network::kPacketHeadroom);
  auto from = co_await conn.ReadPacket(in);
  // The five-second read deadline turns a lost datagram into an error here, so a broken flow fails
  // the test instead of hanging it.
  if (!from) co_return from.error();
  // Comparing the source is what gives the full-cone checks their meaning: a flow that named its
  // first peer for every answer would fail as soon as a second peer is asked.
  if (*from != to) co_return Error::New("answer from " + from->String() + ", not " + to.String());
  co_return std::string(reinterpret_cast<const char*>(in.Data()), in.Len());
}

// A test starts one of our inbounds, builds an outbound towards port_ or a v2ray peer, and sends
// traffic to the echo servers held here. The helpers run their coroutines on io_ and hand back
// plain results, so the test bodies read as sequential code.
class MuxCoolInteropTest : public proxytest::InboundFixture {
 protected:
  // The error of a UDP dial (`listen`: ListenPacket) towards a domain.
  std::string DomainRefusal(adapter::Outbound& outbound, bool listen) {
    // Both outcomes leave the coroutine as an error: the refusal itself, or "a domain was
    // accepted" when a connection was made. The caller compares the text, so an accepted domain
    // shows up as a mismatch.
    auto refused = RunResult(io_, [&]() -> network::Task<Result<bool>> {
      auto domain = network::Socksaddr::FromFqdn("a.test", 53);
      if (listen) {
        auto conn = co_await outbound.ListenPacket(Context::Background(), domain);
        if (conn) co_return Error::New("a domain was accepted");
        co_return conn.error();
      }
      auto conn = co_await outbound.DialContext(Context::Background(), "udp", domain);
      if (conn) co_return Error::New("a domain was accepted");
      co_return conn.error();
    });
    return refused.ok() ? "" : refused.error().Text();
  }
  void StartVMess() {
    option::VMessInboundOptions options;
    ListenOn(options);
    // The checks on log lines and routed metadata look for this user name, so it has to stay the
    // same here, in StartVless and in those checks.
    options.users = {{"ann", vmesstest::kId, 0}};
    StartInbound(vmess::NewInbound(Context::Background(), router_, logger_, "vmess-in", options));
  }
  // `flow`: the user's, with TLS (the Vision flow runs over it).
  void StartVless(const std::string& flow = "") {
    option::VLESSInboundOptions options;
    ListenOn(options);
    options.users = {{"ann", vlesstest::kUserId, flow}};
    // The inbound presents the leaf certificate of pki_, so a client of a flow inbound has to use
    // TLS and trust the CA of the same pki_. Without a flow the inbound runs without TLS.
    if (!flow.empty()) {
      option::InboundTLSOptions tls;
      tls.enabled = true;
      tls.certificate_path = pki_.leaf.cert_path;
      tls.key_path = pki_.leaf.key_path;
      options.tls = tls;
    }
    StartInbound(vless::NewInbound(Context::Background(), router_, logger_, "vless-in", options));
  }
  std::shared_ptr<adapter::Outbound> Socks(uint16_t port) {
    option::SOCKSOutboundOptions options;
    options.server = "127.0.0.1";
    options.server_port = port;
    auto client = socks::NewOutbound(Context::Background(), nullptr, logger_, "socks", options);
    // ASSERT_TRUE needs a function returning void, so a failure is recorded here and a null
    // pointer returned, which the caller has to check before use.
    EXPECT_TRUE(client.ok());
    return client.ok() ? *client : nullptr;
  }
  // Returns an empty Error on success, which tests as false; callers therefore use EXPECT_FALSE.
  Error StreamEcho(adapter::Outbound& outbound, std::string data) {
    auto done = RunResult(io_, [&]() -> network::Task<Result<bool>> {
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto got = co_await vmesstest::Echo(**conn, data);
      (void)(*conn)->Close();
      // The connection is closed before the outcome is examined, so a failed echo, differing data
      // and success all release it.
      if (!got) co_return got.error();
      if (*got != data) co_return Error::New("echo differs");
      co_return true;
    });
    return done.ok() ? Error{} : done.error();
  }
  // 10 MB through one stream, four streams of 1 MB at once, and two
  // datagrams through a flow.
  void ExpectTraffic(adapter::Outbound& outbound, bool full_cone) {
    // This stream runs alone and to its end: 10 << 20 is 10485760 bytes. The parallel streams
    // start only afterwards.
    EXPECT_FALSE(StreamEcho(outbound, nettest::Pattern(10 << 20, 1)));
    using namespace boost::asio::experimental::awaitable_operators;
    // Each stream has its own seed and thus its own pattern, so data that strayed between
    // sub-connections would show as a difference, and the error names the seed. The lambda is a
    // named local because its coroutines reach the captures through the lambda object, which must
    // outlive them.
    auto one = [&](int seed) -> network::Task<Error> {
      std::string data = nettest::Pattern(1 << 20, seed);
      auto conn = co_await outbound.DialContext(Context::Background(), "tcp", echo_.addr());
      if (!conn) co_return conn.error();
      auto got = co_await vmesstest::Echo(**conn, data);
      (void)(*conn)->Close();
      if (!got) co_return got.error();
      co_return *got == data ? Error{} : Error::New("echo " + std::to_string(seed) + " differs");
    };
    auto errors = io_.Run([&]() -> network::Task<std::optional<std::array<Error, 4>>> {
      // The && operator runs the four at once and resumes when all are done. A failure is a
      // returned Error, not an exception, so it does not cancel the other streams and each one's
      // result is reported below.
      auto [a, b, c, d] = co_await (one(2) && one(3) && one(4) && one(5));
      co_return std::array<Error, 4>{a, b, c, d};
    });
    // An empty optional means the run gave no result, and the loop below dereferences it. The
    // assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(errors);
    for (const auto& err : *errors) EXPECT_FALSE(err) << err.Text();
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await outbound.ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await MuxcoolEchoFrom(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      // Both datagrams use the same flow, one after the other, so the second also shows that the
      // flow survives its first answer. Only its size goes into the summary string.
      auto second = co_await MuxcoolEchoFrom(**conn, udp_echo_.addr(), std::string(1400, 'u'));
      if (!second) co_return second;
      std::string out = *first + "|" + std::to_string(second->size());
      if (full_cone) {
        // The same flow reaches a second peer, and its answer names it.
        auto other = co_await MuxcoolEchoFrom(**conn, other_echo_.addr(), "ping two");
        if (!other) co_return other;
        out += "|" + *other;
      }
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    // The summary has one part per datagram: "ping one", then 1400 for the second one's size, then
    // "ping two" if a second peer was asked.
    EXPECT_EQ(*echoed, full_cone ? "ping one|1400|ping two" : "ping one|1400");
  }
  tlstest::Pki pki_;
  tlstest::TempDir dir_;
  proxytest::EchoServer echo_;
  trojantest::UdpEcho udp_echo_;
  // A second UDP server with an address of its own; the full-cone checks need a peer that can be
  // told apart from udp_echo_.
  trojantest::UdpEcho other_echo_;
};

TEST_F(MuxCoolInteropTest, V2RayMuxClientThroughOurInbounds) {
  for (bool vless : {false, true}) {
    SCOPED_TRACE(vless ? "vless" : "vmess");
    if (vless) {
      StartVless();
    } else {
      StartVMess();
    }
    proxytest::Peer peer = vless ? vlesstest::StartV2RayClient(pki_, false, port_, true)
                                 : vmesstest::StartV2RayClient(dir_, port_, "aes-128-gcm", 0, false, true);
    ASSERT_TRUE(peer) << "v2ray did not start";
    // Traffic goes from our SOCKS client to the v2ray process, from there multiplexed to our
    // inbound at port_, and on to the echo servers.
    auto client = Socks(peer.port);
    ASSERT_TRUE(client);
    ExpectTraffic(*client, false);
  }
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound connection to 127.0.0.1:"); }));
  EXPECT_TRUE(Logged([](const auto& l) { return l.text.starts_with("[ann] inbound packet connection to 127.0.0.1:"); }));
  size_t vmess = 0, vless = 0;
  // Routes gather over both passes of the loop, so they are told apart by inbound tag and type.
  // Each comparison adds 0 or 1 to its counter.
  for (const auto& m : router_->Routed()) {
    EXPECT_EQ(m.Identity().user, "ann");
    vmess += m.Identity().inbound == "vmess-in" && m.Identity().inbound_type == "vmess";
    vless += m.Identity().inbound == "vless-in" && m.Identity().inbound_type == "vless";
  }
  // A stream of 10 MB, four at once and a flow, each routed by itself,
  // over far fewer connections to our inbounds.
  EXPECT_GE(vmess, 6u);
  // Six is the least ExpectTraffic can produce for one protocol: 1 large stream, 4 parallel
  // streams and 1 packet flow.
  EXPECT_GE(vless, 6u);
  size_t accepted = 0;
  // These lines say "from" and carry no user prefix, unlike the "[ann] inbound connection to"
  // lines of the sub-connections, so only carrying connections are counted.
  for (const auto& line : logger_->Lines()) accepted += line.text.starts_with("inbound connection from ");
  EXPECT_GT(accepted, 0u);
  // The limit covers both passes together: at least 12 routed sub-connections over no more than 4
  // carrying ones. Without multiplexing there would be about as many of one as of the other.
  EXPECT_LE(accepted, 4u);
  // Sessions end with their streams: no error reached the log.
  for (const auto& line : logger_->Lines()) EXPECT_EQ(line.text.find("process connection from"), std::string::npos) << line.text;
}

// Here the roles are swapped: v2ray is the server and our outbound the client, so the XUDP frames
// we write are read by another implementation, and its answers by our parser.
TEST_F(MuxCoolInteropTest, OurXudpThroughV2RayVMess) {
  auto peer = vmesstest::StartV2RayServer(dir_);
  ASSERT_TRUE(peer) << "v2ray did not start";
  option::VMessOutboundOptions options;
  options.server = "127.0.0.1";
  options.server_port = peer.port;
  options.uuid = vmesstest::kId;
  options.packet_encoding = "xudp";
  auto outbound = vmess::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
  auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await (*outbound)->ListenPacket(Context::Background(), udp_echo_.addr());
    if (!conn) co_return conn.error();
    auto first = co_await MuxcoolEchoFrom(**conn, udp_echo_.addr(), "ping one");
    if (!first) co_return first;
    // The result is checked only after the close, so the flow is released whether or not the
    // larger datagram came back.
    auto second = co_await MuxcoolEchoFrom(**conn, udp_echo_.addr(), std::string(1400, 'x'));
    (void)(*conn)->Close();
    if (!second) co_return second;
    co_return *first + "|" + std::to_string(second->size());
  });
  ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
  EXPECT_EQ(*echoed, "ping one|1400");
}

TEST_F(MuxCoolInteropTest, PacketEncodingsBetweenOurEnds) {
  // An option left out and an empty one are different cases for VLESS: left out, a second peer
  // must be reachable; empty, only the first is tried. The inbound's log line tells packetaddr
  // flows from the others.
  struct Case {
    bool vless;
    std::optional<std::string> encoding;  // none: the option left out
    bool full_cone;
    const char* inbound_line;
  } cases[] = {
      {false, "xudp", true, "[ann] inbound packet connection to 127.0.0.1:"},
      {false, "packetaddr", true, "[ann] inbound packet addr connection"},
      {false, std::nullopt, false, "[ann] inbound packet connection to 127.0.0.1:"},
      {true, std::nullopt, true, "[ann] inbound packet connection to 127.0.0.1:"},
      {true, "packetaddr", true, "[ann] inbound packet addr connection"},
      {true, "", false, "[ann] inbound packet connection to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vless ? "vless " : "vmess ") + c.encoding.value_or("(default)"));
    // Only a placeholder, since a Result has to hold something; both branches below replace it.
    Result<std::shared_ptr<adapter::Outbound>> outbound = Error::New("unset");
    if (c.vless) {
      StartVless();
      option::VLESSOutboundOptions options;
      options.server = "127.0.0.1";
      options.server_port = port_;
      options.uuid = vlesstest::kUserId;
      // The optional is passed on as it is, so the VLESS outbound can tell "left out" from
      // "empty".
      options.packet_encoding = c.encoding;
      outbound = vless::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    } else {
      StartVMess();
      option::VMessOutboundOptions options;
      options.server = "127.0.0.1";
      options.server_port = port_;
      options.uuid = vmesstest::kId;
      // For VMess an option left out becomes the empty string, so its default row runs without a
      // packet encoding.
      options.packet_encoding = c.encoding.value_or("");
      outbound = vmess::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
    }
    ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
    auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
      auto conn = co_await (*outbound)->ListenPacket(Context::Background(), udp_echo_.addr());
      if (!conn) co_return conn.error();
      auto first = co_await MuxcoolEchoFrom(**conn, udp_echo_.addr(), "ping one");
      if (!first) co_return first;
      std::string out = *first;
      if (c.full_cone) {
        // The 1400 in the expected text is the size of the second peer's answer here.
        // MuxcoolEchoFrom also checks that the answer names that peer, which is the point of the
        // full-cone rows.
        auto other = co_await MuxcoolEchoFrom(**conn, other_echo_.addr(), std::string(1400, 'y'));
        if (!other) co_return other;
        out += "|" + std::to_string(other->size());
      }
      (void)(*conn)->Close();
      co_return out;
    });
    ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
    EXPECT_EQ(*echoed, c.full_cone ? "ping one|1400" : "ping one");
    std::string line = c.inbound_line;
    EXPECT_TRUE(Logged([&](const auto& l) { return l.text.starts_with(line); }));
    // Comparing an empty optional with a string is false, so the rows with the option left out
    // skip this check.
    if (c.encoding == "packetaddr") {
      // No domain has a packet address.
      EXPECT_EQ(DomainRefusal(**outbound, true), "packetaddr: domain destination is not supported");
    }
  }
  // Runs after all rows, so it covers both packetaddr flows: the router must not be handed the
  // marker destination that stands for "address in each packet".
  for (const auto& m : router_->Routed()) EXPECT_FALSE(packetaddr::IsMagicDestination(m.destination));
}

// XUDP under the Vision flow: the Mux request's stream is framed by Vision
// on both ends.
TEST_F(MuxCoolInteropTest, XudpUnderVision) {
  // A non-empty flow also turns on TLS in StartVless, so the outbound below needs matching TLS
  // options as well as the same flow name.
  StartVless("xtls-rprx-vision");
  option::VLESSOutboundOptions options;
  options.server = "127.0.0.1";
  options.server_port = port_;
  options.uuid = vlesstest::kUserId;
  options.flow = "xtls-rprx-vision";
  option::OutboundTLSOptions tls;
  tls.enabled = true;
  tls.server_name = "foo.test";
  // The client trusts the CA from the same pki_ that supplies the inbound's leaf certificate. A CA
  // from another Pki object would make the handshake fail.
  tls.certificate = {pki_.ca.pem.certificate};
  options.tls = tls;
  auto outbound = vless::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  ASSERT_TRUE(outbound.ok()) << outbound.error().Text();
  auto echoed = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await (*outbound)->ListenPacket(Context::Background(), udp_echo_.addr());
    if (!conn) co_return conn.error();
    auto first = co_await MuxcoolEchoFrom(**conn, udp_echo_.addr(), "ping one");
    if (!first) co_return first;
    // packet_encoding is not set above, so this flow uses the VLESS default; asking a second peer
    // shows that per-packet addresses pass through Vision too.
    auto other = co_await MuxcoolEchoFrom(**conn, other_echo_.addr(), std::string(1400, 'v'));
    (void)(*conn)->Close();
    if (!other) co_return other;
    co_return *first + "|" + std::to_string(other->size());
  });
  ASSERT_TRUE(echoed.ok()) << echoed.error().Text();
  EXPECT_EQ(*echoed, "ping one|1400");
}

// VLESS's "udp" stream under packetaddr: bound to one address.
TEST_F(MuxCoolInteropTest, VlessPacketAddrStream) {
  StartVless();
  option::VLESSOutboundOptions options;
  options.server = "127.0.0.1";
  options.server_port = port_;
  options.uuid = vlesstest::kUserId;
  options.packet_encoding = "packetaddr";
  auto outbound = vless::NewOutbound(Context::Background(), nullptr, logger_, "proxy", options);
  ASSERT_TRUE(outbound.ok());
  auto got = RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    // Dialing "udp" gives a connection with plain Write and Read, which take no address: the peer
    // is fixed by the dial, unlike a ListenPacket flow.
    auto conn = co_await (*outbound)->DialContext(Context::Background(), "udp", udp_echo_.addr());
    if (!conn) co_return conn.error();
    std::string data = "bound datagram";
    if (Error err = co_await (*conn)->Write(std::as_bytes(std::span(data)))) co_return err;
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::array<std::byte, 256> buf;
    // One read is enough because a datagram arrives whole: the 14 bytes of "bound datagram" fit
    // easily into the 256-byte buffer.
    auto n = co_await (*conn)->Read(buf);
    (void)(*conn)->Close();
    if (!n) co_return n.error();
    co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
  });
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "bound datagram");
  // Passing false takes the DialContext branch of DomainRefusal, so the bound stream has to refuse
  // a domain with the same text as the ListenPacket flow does.
  EXPECT_EQ(DomainRefusal(**outbound, false), "packetaddr: domain destination is not supported");
}

}  // namespace
}  // namespace quorlane
