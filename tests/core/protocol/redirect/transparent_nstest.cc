// The redirect and TProxy inbounds behind real nftables rules. A client
// namespace and a server namespace hang off the test's own namespace,
// which has no forwarding: what the client reaches on the server, it
// reaches through the inbound, which dials the original destination.
#include <unistd.h>

#include <fstream>

#include "core/common/network/socket_dial.h"
#include "core/common/network/udp_conn.h"
#include "core/common/service/registry.h"
#include "core/protocol/redirect/inbound.h"
#include "core/protocol/tproxy/inbound.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/core/protocol/test_router.h"
#include "tests/support/netns.h"
#include "tests/support/wait_until.h"

namespace quorlane {
namespace {

namespace asio = boost::asio;
using clashapi::testing::Child;
using clashapi::testing::RunPeer;
using network::Socksaddr;

// Dials what it is asked to from the test's namespace.
class SystemOutbound final : public adapter::Outbound {
 public:
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "direct"; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  // The network name is ignored and the dial is TCP whatever it says; UDP flows go through
  // ListenPacket instead.
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, Socksaddr destination) override {
    auto conn = co_await network::DialTcp(ctx, destination);
    if (!conn.ok()) co_return conn.error();
    co_return network::ConnPtr(std::move(*conn));
  }
  // The destination is ignored: the socket binds the wildcard address with port 0, so the kernel
  // picks a free port and the socket is not tied to one peer.
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, Socksaddr) override {
    auto conn =
        network::ListenUdp(co_await asio::this_coro::executor, Socksaddr(asio::ip::address_v4::any(), 0));
    if (!conn.ok()) co_return conn.error();
    co_return network::PacketConnPtr(std::move(*conn));
  }
};

// kServers and kUdpClient repeat these addresses and ports as literals, and SetUp's Link call
// gives the server its subnet, so all of them change together.
const Socksaddr kHttpServer(asio::ip::make_address("10.31.2.2"), 8080);
const Socksaddr kEchoServer(asio::ip::make_address("10.31.2.2"), 7007);
// This is the .2 end of the subnet that SetUp passes to Link for the client. The tests compare it
// with the source the router saw.
constexpr const char* kClientAddr = "10.31.1.2";

// An HTTP file server and a UDP echo that prefixes "echo:".
constexpr const char* kServers = R"(
import http.server, socket, socketserver, threading
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("10.31.2.2", 7007))
def echo():
    while True:
        d, a = u.recvfrom(2048)
        u.sendto(b"echo:" + d, a)
threading.Thread(target=echo, daemon=True).start()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the server"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
# Not HTTPServer, which looks its own name up in a DNS this namespace lacks.
socketserver.TCPServer(("10.31.2.2", 8080), H).serve_forever()
)";

// A connected UDP socket, so only a reply from the server's own address
// and port is taken.
constexpr const char* kUdpClient = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect(("10.31.2.2", 7007))
s.send(b"ping")
print(s.recv(2048).decode())
)";

// The fixture builds state in the kernel (namespaces, veth pairs, the nft table qtest, a policy
// rule) that outlives a test, so what a test adds has to be undone in TearDown. SetUp prepares
// only the network and the servers; each test starts its own inbound and then adds the rules that
// lead to it.
class TransparentNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    if (!testutil::Sh("command -v nft >/dev/null")) GTEST_SKIP() << "needs the nft tool";
    const std::string id = std::to_string(::getpid());
    // Both names are set before Link runs, because TearDown also runs after a failed SetUp and
    // deletes whatever these name, even a half-built namespace. After a skip they are still empty
    // and nothing is deleted.
    client_ns_ = "qtc" + id;
    server_ns_ = "qts" + id;
    ASSERT_TRUE(Link(client_ns_, "c0", "10.31.1"));
    ASSERT_TRUE(Link(server_ns_, "s0", "10.31.2"));
    servers_ = std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", server_ns_, "python3", "-c", kServers});
    // The probe connects from the test's own namespace, which has a direct link to the server. The
    // script binds the UDP socket and starts its thread before it opens the HTTP port, so one
    // accepted TCP connection shows that both servers are up.
    ASSERT_TRUE(testutil::WaitUntil([] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      auto ep = kHttpServer.TcpEndpoint();
      bool ok = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
      ::close(fd);
      return ok;
      // A bound, not a wait: Python's start in the namespace can take
      // many seconds on a loaded two-core machine.
    }, std::chrono::seconds(30))) << "the servers did not start: " << servers_->Wait(std::chrono::seconds(1)).out;
  }
  // The inbound closes while its rules still exist, and the servers' process is released before
  // its namespace is deleted, since a process inside would keep the namespace alive. Deleting a
  // namespace also destroys its veth end, and our end goes with it. Failures are ignored: a test
  // that added no table or rule has none to delete.
  void TearDown() override {
    if (inbound_) (void)inbound_->Close();
    servers_.reset();
    testutil::Sh("nft delete table ip qtest 2>/dev/null");
    testutil::Sh("ip rule del fwmark 0x1 lookup 100 2>/dev/null");
    if (!client_ns_.empty()) testutil::Sh("ip netns del " + client_ns_ + " 2>/dev/null");
    if (!server_ns_.empty()) testutil::Sh("ip netns del " + server_ns_ + " 2>/dev/null");
  }

  // A namespace joined to ours by a veth pair: our end NAME"a" holds
  // SUBNET.1, its end SUBNET.2 with a default route back to us.
  static bool Link(const std::string& ns, const std::string& name, const std::string& subnet) {
    const std::string in = "ip -n " + ns + " ";
    // The && chain stops at the first failing command. The b end is created directly inside the
    // namespace, and the default route comes last because its gateway is reachable only once the
    // address is set and the link is up. With NAME c0 the pair is c0a on our side and c0b in the
    // client; the nft rules match c0a by that name.
    return testutil::Sh("ip netns add " + ns) &&
           testutil::Sh("ip link add " + name + "a type veth peer name " + name + "b netns " + ns) &&
           testutil::Sh("ip addr add " + subnet + ".1/24 dev " + name + "a") &&
           testutil::Sh("ip link set " + name + "a up") &&
           testutil::Sh(in + "addr add " + subnet + ".2/24 dev " + name + "b") &&
           testutil::Sh(in + "link set " + name + "b up") && testutil::Sh(in + "link set lo up") &&
           testutil::Sh(in + "route add default via " + subnet + ".1");
  }

  // Success yields the command's output alone. A failure yields "exit N: " and the output, which
  // equals no expected text and shows the reason in the failed comparison. The 8 seconds exceed
  // curl's default 5 and the UDP client's 3, so those tools report their own timeouts first.
  std::string InClient(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", client_ns_});
    auto out = RunPeer(argv, std::chrono::seconds(8));
    return out.exit_code == 0 ? out.out : "exit " + std::to_string(out.exit_code) + ": " + out.out;
  }
  std::string Curl(int seconds = 5) {
    return InClient({"curl", "-s", "--max-time", std::to_string(seconds), "http://" + kHttpServer.String() + "/"});
  }

  // The options name no port, so the bound one is read back from the listener. Call this only
  // after Start has succeeded; the nft rules need the number.
  static uint16_t Port(const std::shared_ptr<listener::Listener>& l, bool udp) {
    boost::system::error_code ec;
    return udp ? l->UDPConn()->LocalAddr().Port() : l->TCPListener()->local_endpoint(ec).port();
  }

  Context ctx_ = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<proxytest::DirectRouter> router_ =
      std::make_shared<proxytest::DirectRouter>(std::make_shared<SystemOutbound>());
  // Each test stores its inbound here before it calls Start, so that TearDown closes it even when
  // Start or a later assertion fails.
  std::shared_ptr<adapter::Inbound> inbound_;
  std::string client_ns_, server_ns_;
  std::unique_ptr<Child> servers_;
};

TEST_F(TransparentNetns, ClientReachesServerOnlyThroughTheProxy) {
  // This is the baseline for the other tests: with no inbound and no rules the page must not
  // arrive. If it did, the tests below could pass without the proxy. Failure is the expected
  // result, so the wait is cut to one second.
  EXPECT_NE(Curl(1), "hello from the server");
}

TEST_F(TransparentNetns, RedirectedConnectionReachesItsOriginalDestination) {
  option::RedirectInboundOptions options;
  // A redirect rule in prerouting rewrites the destination to the address of the interface the
  // packet came in on, here our end of the client's link, so the listener has to be bound there.
  options.listen = option::AddressValue{asio::ip::make_address("10.31.1.1")};
  auto inbound = redirect::NewRedirect(ctx_, router_, logger_, "redirect-in", options);
  ASSERT_TRUE(inbound);
  inbound_ = *inbound;
  ASSERT_FALSE(inbound_->Start(adapter::StartStage::kStart));
  auto& listener = static_cast<redirect::Inbound&>(*inbound_).Listener();
  const std::string port = std::to_string(Port(listener, false));
  // The rule can be written only after Start, since it holds the bound port. It matches packets
  // arriving on c0a only; the inbound's own dial to the server is generated locally, does not pass
  // prerouting, and so is not redirected back into the inbound.
  ASSERT_TRUE(testutil::Sh("nft add table ip qtest && nft add chain ip qtest pre "
                           "'{ type nat hook prerouting priority dstnat; }' && "
                           "nft add rule ip qtest pre iifname c0a tcp dport 8080 redirect to :" + port));

  EXPECT_EQ(Curl(), "hello from the server");
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].Identity().inbound, "redirect-in");
  EXPECT_EQ(routed[0].Identity().inbound_type, "redirect");
  // The router has to see the address the client dialled, not the listener's, which is what the
  // packets carried after the rewrite.
  EXPECT_EQ(routed[0].destination, kHttpServer);
  EXPECT_EQ(routed[0].Identity().source.AddrString(), kClientAddr);

  // A connection made to the port itself has nowhere else to go: it is
  // closed, not routed back to the inbound.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // This connection starts in the test's own namespace and passes no redirect rule, so no earlier
  // destination exists for it.
  auto ep = Socksaddr(asio::ip::make_address("10.31.1.1"), Port(listener, false)).TcpEndpoint();
  ASSERT_EQ(::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())), 0);
  char byte;
  // The connect above succeeds because the kernel completes the handshake. A read of 0 is an
  // orderly end of stream; a reset would give -1.
  EXPECT_EQ(::read(fd, &byte, 1), 0);
  ::close(fd);
  // The log line is polled for, as it may be written after the close is seen here. Its source is
  // the listener's own address, because the connection is local.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& line : logger_->Lines())
      if (line.level == log::kLevelError && line.text.find(": get redirect destination: connection was not redirected") !=
                                                std::string::npos &&
          line.text.starts_with("process connection from 10.31.1.1:"))
        return true;
    return false;
  }));
  // The count is still the one from Curl. It is checked after the log line, when the refusal has
  // already been handled.
  EXPECT_EQ(router_->Routed().size(), 1u);
}

TEST_F(TransparentNetns, TProxyCarriesTcpAndUdpToTheirOriginalDestinations) {
  // Unlike redirect, tproxy leaves the packet's destination as it is and only hands the packet to
  // a local socket, so the listener can stay on loopback.
  option::TProxyInboundOptions options;  // 127.0.0.1, TCP and UDP
  auto inbound = tproxy::NewTProxy(ctx_, router_, logger_, "tproxy-in", options);
  ASSERT_TRUE(inbound);
  inbound_ = *inbound;
  ASSERT_FALSE(inbound_->Start(adapter::StartStage::kStart));
  auto& listener = static_cast<tproxy::Inbound&>(*inbound_).Listener();
  const std::string tcp_port = std::to_string(Port(listener, false));
  const std::string udp_port = std::to_string(Port(listener, true));
  // Marked packets are looked up in table 100, whose local route covers every address. Packets for
  // the server are thus delivered on this host; without the route they would need forwarding,
  // which this namespace does not do.
  ASSERT_TRUE(testutil::Sh("ip rule add fwmark 0x1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100"));
  // The chain hooks prerouting, before the routing decision, so the mark set here selects table
  // 100 in time. TCP and UDP get a rule each because their listeners have separate ports. Both
  // match all traffic of their protocol from c0a, not just the servers' ports.
  ASSERT_TRUE(testutil::Sh(
      "nft add table ip qtest && nft add chain ip qtest pre '{ type filter hook prerouting priority mangle; }' && "
      "nft add rule ip qtest pre iifname c0a meta l4proto tcp tproxy to 127.0.0.1:" + tcp_port +
      " meta mark set 1 accept && "
      "nft add rule ip qtest pre iifname c0a meta l4proto udp tproxy to 127.0.0.1:" + udp_port +
      " meta mark set 1 accept"));

  EXPECT_EQ(Curl(), "hello from the server");
  // The client's UDP socket is connected, so this passes only if the inbound sends the reply from
  // the server's address and port. The newline comes from Python's print.
  EXPECT_EQ(InClient({"python3", "-c", kUdpClient}), "echo:ping\n");
  auto routed = router_->Routed();
  ASSERT_EQ(routed.size(), 2u);
  for (const auto& m : routed) {
    EXPECT_EQ(m.Identity().inbound, "tproxy-in");
    EXPECT_EQ(m.Identity().inbound_type, "tproxy");
    EXPECT_EQ(m.Identity().source.AddrString(), kClientAddr);
  }
  // The order is fixed: Curl has returned before the UDP client starts, so the TCP flow is routed
  // first.
  EXPECT_EQ(routed[0].destination, kHttpServer);
  EXPECT_EQ(routed[1].destination, kEchoServer);
}

}  // namespace
}  // namespace quorlane
