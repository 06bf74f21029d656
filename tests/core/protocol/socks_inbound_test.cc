// The SOCKS inbound on a real listener, driven by curl and by the SOCKS
// client, routed to a loopback echo server through the connection manager.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "core/protocol/mixed/socks_inbound.h"
#include "core/protocol/socks/outbound.h"
#include "core/common/network/timeout.h"
#include "core/route/conn.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/listener/listener_fixture.h"
#include "tests/core/protocol/inbound_fixture.h"
#include "tests/core/route/flow_test_util.h"

namespace quorlane {
namespace {

using nettest::IoThread;
using nettest::LoopbackOutbound;
using proxytest::EchoServer;

// Start has to run before anything dials `port_`. The descriptors the helpers return belong to the
// test, which closes them itself.
class SocksInboundTest : public proxytest::InboundFixture {
 protected:
  // The router and the logger are shared with the running inbound, so a test can switch
  // `router_->block` on after Start and read the routed flows and log lines afterwards.
  void Start(std::vector<option::AuthUser> users, std::chrono::nanoseconds udp_timeout = {}, bool reuse_addr = false) {
    option::SocksInboundOptions options;
    ListenOn(options);
    options.users = std::move(users);
    options.udp_timeout.value = udp_timeout;
    options.reuse_addr = reuse_addr;
    StartInbound(socks::NewInbound(Context::Background(), router_, logger_, "socks-in", options));
  }
  // A UDP association made by hand: the control connection and the
  // relay's port.
  std::pair<int, uint16_t> Associate() {
    int fd = nettest::PosixConnect(port_);
    EXPECT_TRUE(nettest::WriteAll(fd, std::string("\x05\x01\x00\x05\x03\x00\x01\0\0\0\0\0\0", 13)));
    // Two bytes of method choice and ten of an IPv4 reply.
    char reply[12] = {};
    pollfd p{fd, POLLIN, 0};
    // The poll bounds the wait for the first bytes to 5 seconds, and MSG_WAITALL then collects the
    // full 12. On failure the port is 0 but the descriptor is still returned open, so callers
    // check the port before using it.
    if (::poll(&p, 1, 5000) != 1 || ::recv(fd, reply, sizeof reply, MSG_WAITALL) != 12) return {fd, 0};
    // Index 3 is the reply's code: it follows the two-byte choice and the reply's version.
    EXPECT_EQ(reply[3], 0) << "association refused";
    // The port is the last two bytes, high byte first: 0xC3 0x90 gives 50064. Without the casts to
    // uint8_t a signed char of 0x80 or more would be sign-extended and spoil the result.
    return {fd, static_cast<uint16_t>(static_cast<uint8_t>(reply[10]) << 8 | static_cast<uint8_t>(reply[11]))};
  }
  // One relay datagram for `target` from a new client socket; the socket.
  static int SendThroughRelay(uint16_t relay, const network::Socksaddr& target, const std::string& payload) {
    std::string datagram("\0\0\0\x01\x7f\0\0\x01", 8);
    datagram += static_cast<char>(target.Port() >> 8);
    datagram += static_cast<char>(target.Port() & 0xff);
    datagram += payload;
    // The socket is not bound; sendto gives it a port, and the relay's answers come back to that
    // port. The caller closes it.
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(relay);
    ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return udp;
  }
};

// An association ends, and the client sees its control connection close,
// after the UDP time-out without traffic.
TEST_F(SocksInboundTest, IdleAssociationEnds) {
  nettest::UdpEcho echo;
  Start({}, std::chrono::milliseconds(400));
  auto [control, relay] = Associate();
  ASSERT_NE(relay, 0);
  int udp = SendThroughRelay(relay, echo.addr(), "ping");
  // An answer carries the same 10-byte header in front of its payload. Receiving it first shows
  // that the association worked before it was left idle.
  EXPECT_EQ(listenertest::RecvOne(udp).substr(10), "ping");
  std::string rest;
  // The 5 seconds leave ample room over the 400 ms time-out, so a slow machine does not fail the
  // test.
  EXPECT_TRUE(nettest::ReadToEnd(control, rest, std::chrono::seconds(5))) << "idle association kept open";
  ::close(udp);
  ::close(control);
}

// A flow the router refuses (an outbound without UDP) ends its
// association at once, long before the UDP time-out.
TEST_F(SocksInboundTest, RefusedAssociationEnds) {
  nettest::UdpEcho echo;
  // One minute is far beyond the 5 seconds waited below, so a close seen in that time cannot come
  // from the time-out.
  Start({}, std::chrono::minutes(1));
  // The association itself is still granted with this set, which the check of `relay` confirms;
  // the refusal shows as the control connection closing.
  router_->block_packets = true;
  auto [control, relay] = Associate();
  ASSERT_NE(relay, 0);
  int udp = SendThroughRelay(relay, echo.addr(), "ping");
  std::string rest;
  EXPECT_TRUE(nettest::ReadToEnd(control, rest, std::chrono::seconds(5))) << "refused association kept open";
  ::close(udp);
  ::close(control);
}

// The association's socket comes from the listener, with its settings.
TEST_F(SocksInboundTest, AssociationSocketTakesTheListenSettings) {
  Start({}, {}, true);
  auto [control, relay] = Associate();
  ASSERT_NE(relay, 0);
  int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(relay);
  // Two UDP sockets can share an address and port this way only if both have SO_REUSEADDR set.
  // `other` sets it above, so a successful bind shows that the relay's socket has it too.
  EXPECT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "relay socket without address reuse";
  ::close(other);
  ::close(control);
}

// The HTTP server behind answers with the request line it received.
TEST_F(SocksInboundTest, CurlReachesTheDestinationInEveryVersion) {
  EchoServer echo(true);
  Start({});
  std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/probe";
  std::string by_name = "http://localhost:" + std::to_string(echo.port()) + "/probe";
  // curl resolves the host itself for --socks4 and --socks5, and hands the name to the proxy for
  // the other two. Those two get the `localhost` URL, so that a name really travels through the
  // proxy.
  for (const char* flag : {"--socks4", "--socks4a", "--socks5", "--socks5-hostname"}) {
    SCOPED_TRACE(flag);
    auto out =
        Curl({flag, Proxy(), std::string(flag).ends_with("4a") || std::string(flag).ends_with("name") ? by_name : url});
    EXPECT_NE(out.out.find("GET /probe HTTP/1.1"), std::string::npos) << out.out;
  }
  // The curl runs follow one another, so the flows are in the order of the flags: 0 and 2 carry an
  // address, 1 and 3 the unresolved name.
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 4u);
  EXPECT_EQ(routed[0].Identity().inbound, "socks-in");
  EXPECT_EQ(routed[0].Identity().inbound_type, "socks");
  EXPECT_EQ(routed[0].destination, echo.addr());
  EXPECT_EQ(routed[1].destination, network::Socksaddr::FromFqdn("localhost", echo.port()));
  EXPECT_EQ(routed[3].destination, network::Socksaddr::FromFqdn("localhost", echo.port()));
}

TEST_F(SocksInboundTest, UsersAreCheckedAndNamed) {
  EchoServer echo(true);
  // One name with two passwords checks that both entries count and the second does not replace the
  // first. SOCKS4 has no password field, so `guest` has an empty one to be admitted by name alone.
  Start({{"alice", "one"}, {"alice", "two"}, {"guest", ""}});
  std::string url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/u";
  struct Case {
    std::vector<std::string> args;
    bool admitted;
  } cases[] = {
      {{"--socks5", Proxy(), "--proxy-user", "alice:one"}, true},
      {{"--socks5", Proxy(), "--proxy-user", "alice:two"}, true},
      {{"--socks5", Proxy(), "--proxy-user", "alice:three"}, false},
      {{"--socks5", Proxy()}, false},  // no credentials offered: no acceptable method
      {{"--socks4", Proxy(), "--proxy-user", "guest:"}, true},
      {{"--socks4", Proxy(), "--proxy-user", "alice:"}, false},
  };
  for (auto& c : cases) {
    // Index 3 holds the credentials. The row without them has just two arguments, so its trace
    // falls back to the flag.
    SCOPED_TRACE(c.args[3 < c.args.size() ? 3 : 0]);
    c.args.push_back(url);
    auto out = Curl(c.args);
    // Comparing the two booleans covers both directions: an admitted user must reach the server,
    // and a refused one must not.
    EXPECT_EQ(out.out.find("GET /u HTTP/1.1") != std::string::npos, c.admitted) << out.out;
  }
  auto routed = router_->Routed();
  // Three of the six rows are admitted, and the refused ones must not reach the router at all. The
  // order is alice, alice, guest.
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(routed[0].Identity().user, "alice");
  EXPECT_EQ(routed[2].Identity().user, "guest");
  bool named = false, leaked = false;
  // A failed login must be logged with its user name, but the password tried, "three", must not
  // appear in any line.
  for (const auto& line : logger_->Texts()) {
    named |= line == "socks5: authentication failed, username=alice" ||
             line.find("socks5: authentication failed, username=alice") != std::string::npos;
    leaked |= line.find("three") != std::string::npos;
  }
  EXPECT_TRUE(named);
  EXPECT_FALSE(leaked);
}

TEST_F(SocksInboundTest, BlockedConnectionGetsReplyNotAllowed) {
  Start({});
  router_->block = true;
  int fd = nettest::PosixConnect(port_);
  ASSERT_GE(fd, 0);
  std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 13);
  ASSERT_TRUE(nettest::WriteAll(fd, request));
  std::string reply;
  nettest::ReadToEnd(fd, reply, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_GE(reply.size(), 4u);
  // The method choice comes first, so the greeting was accepted and the refusal belongs to the
  // request. Index 2 is then the reply's version and index 3 its code, where 2 means not allowed
  // by the rules.
  EXPECT_EQ(reply.substr(0, 2), std::string("\x05\x00", 2));
  EXPECT_EQ(reply[3], '\x02');
}

TEST_F(SocksInboundTest, BadVersionAndSilentCloseAreLoggedApart) {
  Start({});
  int fd = nettest::PosixConnect(port_);
  // The first byte is 'G', which is neither version 4 nor 5.
  ASSERT_TRUE(nettest::WriteAll(fd, "GET / HTTP/1.1\r\n\r\n"));
  std::string rest;
  nettest::ReadToEnd(fd, rest, std::chrono::seconds(5));
  ::close(fd);
  // This client leaves without sending a byte, which is ordinary and belongs at debug level, while
  // the malformed request above is an error.
  fd = nettest::PosixConnect(port_);
  ::close(fd);
  EXPECT_TRUE(Logged(
      [](const auto& line) { return line.level == log::kLevelError && line.text.ends_with(": invalid argument"); }));
  EXPECT_TRUE(Logged(
      [](const auto& line) { return line.level == log::kLevelDebug && line.text.starts_with("connection closed: "); }));
}

// The SOCKS outbound's UDP association through this inbound to a UDP echo.
TEST_F(SocksInboundTest, UdpAssociationRoundTrip) {
  Start({});
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The bind asked for port 0, so the kernel chose one; it is read back here to build `target`.
  socklen_t len = sizeof addr;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
  // The echo answers one datagram and ends. Its poll gives up after 5 seconds, so the join below
  // returns even when nothing arrives.
  std::thread echo([udp] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n > 0) ::sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
  });
  network::Socksaddr target(boost::asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
  auto outbound = std::make_shared<socks::Outbound>(
      logger_, "out", std::vector<std::string>{"tcp", "udp"}, std::vector<std::string>{},
      std::make_shared<LoopbackOutbound>(), network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_),
      socks::Version::k5, "", "", nullptr);
  auto got = proxytest::RunResult(io_, [&]() -> network::Task<Result<std::string>> {
    auto conn = co_await outbound->ListenPacket(Context::Background(), target);
    if (!conn) co_return conn.error();
    network::Buffer out = network::Buffer::Copy(std::as_bytes(std::span(std::string_view("datagram"))), 256);
    if (Error e = co_await (*conn)->WritePacket(out, target)) co_return e;
    network::Buffer in = network::Buffer::Get(network::kLargeBufferSize);
    in.Reset(network::kPacketHeadroom);
    auto from = co_await network::Timeout((*conn)->ReadPacket(in), std::chrono::seconds(5));
    (void)(*conn)->Close();
    // The result has two layers: an empty outer one means the time ran out, the inner one holds
    // the read's own error or the sender's address. They have to be unwrapped in this order.
    if (!from) co_return Error::New("no reply");
    if (!*from) co_return (*from).error();
    // The sender must be the echo's address as carried in the relay's header, not the address of
    // the relay.
    if (**from != target) co_return Error::New("reply from " + (**from).String());
    co_return std::string(reinterpret_cast<const char*>(in.Data()), in.Len());
  });
  // The join comes before the close because the thread still uses the descriptor, and before the
  // assertion because an early return would destroy a joinable std::thread and end the process.
  echo.join();
  ::close(udp);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "datagram");
}

}  // namespace
}  // namespace quorlane
