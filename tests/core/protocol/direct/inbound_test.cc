#include "core/protocol/direct/inbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "core/protocol/block/outbound.h"
#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/route/conn.h"
#include "tests/core/common/listener/listener_fixture.h"
#include "tests/core/common/network/net_test_util.h"
#include "tests/core/protocol/trojan/trojan_peers.h"

namespace quorlane::direct {
namespace {

namespace asio = boost::asio;
using listenertest::WaitFor;

// Routes everything through the connection manager to an outbound that
// dials loopback directly, and keeps the metadata it was given.
class DirectRouter : public adapter::Router {
 public:
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<adapter::RulePtr> Rules() const override { return {}; }
  void ResetNetwork() override {}
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override {
    Routing routing(*starting_);
    Record(metadata);
    co_return co_await manager.NewConnection(std::move(ctx), outbound, std::move(conn), std::move(metadata));
  }
  network::Task<Error> RoutePacket(Context ctx, network::PacketConnPtr conn,
                                   adapter::InboundContext metadata) override {
    Routing routing(*starting_);
    Record(metadata);
    co_return co_await manager.NewPacketConnection(std::move(ctx), outbound, std::move(conn), std::move(metadata));
  }
  // Flows being routed: the manager counts them only once their set-up
  // has run.
  int Starting() const { return *starting_; }
  std::vector<adapter::InboundContext> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  route::ConnectionManager manager{route::ConnectionManagerOptions{}};
  std::shared_ptr<nettest::LoopbackOutbound> outbound = std::make_shared<nettest::LoopbackOutbound>();

 private:
  void Record(const adapter::InboundContext& m) {
    std::lock_guard lock(mu);
    seen.push_back(m);
  }
  // Counts one flow in while it is routed.
  struct Routing {
    explicit Routing(std::atomic<int>& n) : n(n) { ++n; }
    ~Routing() { --n; }
    std::atomic<int>& n;
  };
  std::mutex mu;
  std::vector<adapter::InboundContext> seen;
  std::shared_ptr<std::atomic<int>> starting_ = std::make_shared<std::atomic<int>>(0);
};

struct Fixture {
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<DirectRouter> router = std::make_shared<DirectRouter>();

  // Relays still starting or ending on the I/O threads use the router's
  // manager: the test is over only once they are gone. A flow routed just
  // before the end is not counted by the manager until its set-up has run,
  // which may be after the process has begun to exit.
  ~Fixture() {
    EXPECT_TRUE(WaitFor([&] { return router->Starting() == 0 && router->manager.Count() == 0; }))
        << "a relay outlived the test";
  }

  std::shared_ptr<Inbound> Make(option::DirectInboundOptions options) {
    auto in = NewInbound(Context::Background(), router, logger, "fwd", std::move(options));
    return std::static_pointer_cast<Inbound>(*in);
  }
};

// A TCP echo server on loopback that serves one connection at a time.
class TcpEcho {
 public:
  TcpEcho() {
    thread_ = std::thread([this] {
      for (;;) {
        int fd = server_.Accept();
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) ::send(fd, buf, n, MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  ~TcpEcho() {
    stop_ = true;
    int fd = nettest::PosixConnect(server_.port());
    if (fd >= 0) ::close(fd);
    thread_.join();
  }
  uint16_t port() const { return server_.port(); }

 private:
  nettest::PosixListener server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

uint16_t TcpPort(Inbound& in) {
  boost::system::error_code ec;
  return in.Listener()->TCPListener()->local_endpoint(ec).port();
}

TEST(DirectInboundTest, TcpIsForwardedToTheOverrideDestination) {
  TcpEcho echo;
  Fixture f;
  option::DirectInboundOptions o;
  o.network.value = "tcp";
  o.override_address = "127.0.0.1";
  o.override_port = echo.port();
  auto in = f.Make(o);
  ASSERT_FALSE(in->Start(adapter::StartStage::kStart));
  int fd = nettest::PosixConnect(TcpPort(*in));
  ASSERT_GE(fd, 0);
  std::string payload = nettest::Pattern(200000, 3);
  ASSERT_TRUE(nettest::WriteAll(fd, payload));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  EXPECT_TRUE(nettest::ReadToEnd(fd, got));
  EXPECT_EQ(got, payload);
  ::close(fd);
  auto seen = f.router->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Identity().inbound, "fwd");
  EXPECT_EQ(seen[0].Identity().inbound_type, "direct");
  EXPECT_EQ(seen[0].destination.String(), "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_TRUE(listenertest::HasLine(*f.logger, "inbound connection to 127.0.0.1:" + std::to_string(echo.port())));
  EXPECT_FALSE(in->Close());
}

TEST(DirectInboundTest, OverrideModes) {
  auto ip = [](const char* a, uint16_t p) { return network::Socksaddr(asio::ip::make_address(a), p); };
  struct Case {
    const char* name;
    std::string address;
    uint16_t port;
    std::string expected;
  } cases[] = {
      {"none", "", 0, "127.0.0.1:1000"},
      {"port only", "", 53, "127.0.0.1:53"},
      {"address only", "10.0.0.1", 0, "10.0.0.1:1000"},
      {"address and port", "10.0.0.1", 53, "10.0.0.1:53"},
      {"domain and port", "example.org", 53, "example.org:53"},
      {"domain alone keeps the name", "example.org", 0, "example.org:1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    option::DirectInboundOptions o;
    o.override_address = c.address;
    o.override_port = c.port;
    EXPECT_EQ(f.Make(o)->Override(ip("127.0.0.1", 1000)).String(), c.expected);
  }
}

TEST(DirectInboundTest, WithoutOverrideTheListenerAddressIsTheDestination) {
  Fixture f;
  option::DirectInboundOptions o;
  o.network.value = "tcp";
  // Dialing the listener's own address would loop back into it.
  f.router->outbound->fail = true;
  auto in = f.Make(o);
  ASSERT_FALSE(in->Start(adapter::StartStage::kStart));
  uint16_t port = TcpPort(*in);
  int fd = nettest::PosixConnect(port);
  ASSERT_TRUE(WaitFor([&] { return f.router->Seen().size() == 1; }));
  EXPECT_EQ(f.router->Seen()[0].destination.String(), "127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(listenertest::HasLine(*f.logger, "inbound connection to "));
  ::close(fd);
  (void)in->Close();
}

TEST(DirectInboundTest, UdpFlowsPerClientReachTheOverrideAndReplyBack) {
  trojantest::UdpEcho echo;
  const uint16_t server_port = echo.addr().Port();
  Fixture f;
  option::DirectInboundOptions o;
  o.network.value = "udp";
  o.override_address = "127.0.0.1";
  o.override_port = server_port;
  auto in = f.Make(o);
  ASSERT_FALSE(in->Start(adapter::StartStage::kStart));
  uint16_t port = in->Listener()->UDPConn()->LocalAddr().Port();
  int c1 = listenertest::UdpClient(), c2 = listenertest::UdpClient();
  for (int i = 0; i < 3; ++i) {
    for (int c : {c1, c2}) {
      std::string payload = "datagram " + std::to_string(i) + " from " + std::to_string(c);
      ASSERT_TRUE(listenertest::SendTo(c, port, payload));
      EXPECT_EQ(listenertest::RecvOne(c), payload);
    }
  }
  // Two clients, two flows.
  auto seen = f.router->Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& m : seen) {
    EXPECT_EQ(m.destination.String(), "127.0.0.1:" + std::to_string(server_port));
    EXPECT_EQ(m.Identity().inbound_type, "direct");
  }
  EXPECT_NE(seen[0].Identity().source, seen[1].Identity().source);
  EXPECT_FALSE(in->Close());
  for (int fd : {c1, c2}) ::close(fd);
}

// With a UDP socket per I/O thread, each client's datagrams stay on one
// socket and so in one flow, which answers it from the inbound's port.
TEST(DirectInboundTest, UdpClientsSpreadOverThreadsKeepOneFlowEach) {
  trojantest::UdpEcho echo;
  Context ctx = service::ContextWithRegistry(Context::Background());
  // Flows let go of their context, and so of the pool, on the pool's own
  // threads: like the process's pool, this one lives as long as the process.
  static network::IoPool* const pool = new network::IoPool(3, 3);
  service::Register<network::IoPool>(ctx, std::shared_ptr<network::IoPool>(pool, [](network::IoPool*) {}));
  Fixture f;
  option::DirectInboundOptions o;
  o.network.value = "udp";
  o.override_address = "127.0.0.1";
  o.override_port = echo.addr().Port();
  auto in = std::static_pointer_cast<Inbound>(*NewInbound(ctx, f.router, f.logger, "fwd", o));
  ASSERT_FALSE(in->Start(adapter::StartStage::kStart));
  ASSERT_EQ(in->Listener()->UDPSocketCount(), 3u);
  const uint16_t port = in->Listener()->UDPConn()->LocalAddr().Port();
  std::vector<int> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(listenertest::UdpClient());
  listenertest::ExpectEchoesFromPort(clients, port, 3);
  EXPECT_EQ(f.router->Seen().size(), clients.size());
  EXPECT_FALSE(in->Close());
  for (int fd : clients) ::close(fd);
}

TEST(DirectInboundTest, SilentFlowClosesAfterTimeoutAndTheNextDatagramOpensANewOne) {
  Fixture f;
  option::DirectInboundOptions o;
  o.network.value = "udp";
  o.override_address = "127.0.0.1";
  o.override_port = 9;  // discard: no replies
  o.udp_timeout.value = std::chrono::milliseconds(100);
  auto in = f.Make(o);
  ASSERT_FALSE(in->Start(adapter::StartStage::kStart));
  uint16_t port = in->Listener()->UDPConn()->LocalAddr().Port();
  int c = listenertest::UdpClient();
  ASSERT_TRUE(listenertest::SendTo(c, port, "one"));
  ASSERT_TRUE(WaitFor([&] { return f.router->Seen().size() == 1; }));
  // The connection manager ends a flow whose inbound side times out. Its
  // count is nought too before the flow's set-up has reached it, when the
  // first flow still holds the client's entry and would take the next
  // datagram: wait for the set-up to have finished as well.
  ASSERT_TRUE(WaitFor([&] { return f.router->Starting() == 0 && f.router->manager.Count() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(listenertest::SendTo(c, port, "two"));
  EXPECT_TRUE(WaitFor([&] { return f.router->Seen().size() == 2; }));
  ::close(c);
  (void)in->Close();
}

TEST(BlockOutboundTest, RefusesEverythingWithOneLinePerAttempt) {
  auto logger = std::make_shared<testing::CaptureLogger>();
  auto out = *block::New(Context::Background(), nullptr, logger, "block", {});
  nettest::IoThread io;
  auto dest = network::Socksaddr::FromFqdn("example.org", 443);
  auto errors = io.Run([&]() -> network::Task<std::string> {
    auto conn = co_await out->DialContext(Context::Background(), "tcp", dest);
    auto packet = co_await out->ListenPacket(Context::Background(), dest);
    co_return conn.error().Text() + "|" + packet.error().Text();
  });
  EXPECT_EQ(errors, "operation not permitted|operation not permitted");
  EXPECT_EQ(logger->Texts(), (std::vector<std::string>{"blocked connection to example.org:443",
                                                       "blocked packet connection to example.org:443"}));
  EXPECT_EQ(out->Type(), "block");
  EXPECT_EQ(out->Network(), (std::vector<std::string>{"tcp", "udp"}));
}

}  // namespace
}  // namespace quorlane::direct
