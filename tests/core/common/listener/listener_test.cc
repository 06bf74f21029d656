#include "core/transport/listener/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/transport/listener/errors.h"
#include "tests/core/common/listener/listener_fixture.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::listener {
namespace {

using listenertest::HasLine;
using listenertest::PortFree;
using listenertest::WaitFor;
namespace asio = boost::asio;

struct Parts {
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<listenertest::RecordingStreamHandler> streams =
      std::make_shared<listenertest::RecordingStreamHandler>();
  std::shared_ptr<listenertest::EchoPacketHandler> packets = std::make_shared<listenertest::EchoPacketHandler>();

  Options Make(std::vector<std::string> network, option::ListenOptions listen = {}) {
    Options o;
    o.logger = logger;
    o.network = std::move(network);
    o.listen = std::move(listen);
    o.conn_handler = streams;
    o.packet_handler = packets;
    return o;
  }
};

uint16_t TcpPort(Listener& l) {
  boost::system::error_code ec;
  return l.TCPListener()->local_endpoint(ec).port();
}

option::ListenOptions Listen(const char* addr, uint16_t port = 0) {
  option::ListenOptions o;
  if (addr) o.listen = option::AddressValue{asio::ip::make_address(addr)};
  o.listen_port = port;
  return o;
}

TEST(ListenerTest, AcceptedConnectionCarriesOnlyDetourSourceAndLocalAddress) {
  Parts parts;
  auto listen = Listen(nullptr);
  listen.detour = "next-in";
  auto l = New(parts.Make({"tcp"}, listen));
  ASSERT_FALSE(l->Start());
  uint16_t port = TcpPort(*l);
  EXPECT_TRUE(HasLine(*parts.logger, "tcp server started at 127.0.0.1:" + std::to_string(port)));

  int fd = nettest::PosixConnect(port);
  ASSERT_GE(fd, 0);
  uint16_t client_port = listenertest::LocalPort(fd);
  ASSERT_TRUE(WaitFor([&] { return parts.streams->Metadata().size() == 1; }));
  auto m = parts.streams->Metadata()[0];

  adapter::InboundContext expected;
  expected.EditIdentity().inbound_detour = "next-in";
  expected.EditIdentity().source = network::Socksaddr(asio::ip::make_address("127.0.0.1"), client_port);
  expected.origin_destination = network::Socksaddr(asio::ip::make_address("127.0.0.1"), port);
  EXPECT_EQ(m.Identity().inbound_detour, expected.Identity().inbound_detour);
  EXPECT_EQ(m.Identity().source, expected.Identity().source);
  EXPECT_EQ(m.origin_destination, expected.origin_destination);
  m.EditIdentity().inbound_detour = expected.Identity().inbound_detour;
  EXPECT_TRUE(m.Identity().inbound.empty() && m.Identity().inbound_type.empty() && !m.destination.IsValid() &&
              m.Identity().network == constant::Network::kNone);
  EXPECT_TRUE(HasLine(*parts.logger, "inbound connection from 127.0.0.1:" + std::to_string(client_port)));
  ::close(fd);
  parts.streams->CloseAll();
  EXPECT_FALSE(l->Close());
}

bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int ConnectV6Loopback(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  return rc;
}

// Open sockets only: what a listener holds, without the pipes that other
// threads (a sanitizer's memory checks among them) open for a moment.
int CountSockets() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (auto* e = readdir(d)) {
      char target[64] = {0};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:")) ++n;
    }
    closedir(d);
  }
  return n;
}

// Binds, without listening, the loopback address of `family` at `port`:
// no other program can listen there while it is held, so a connection
// refused there is refused for the listener's own reason. -1 when another
// socket has the port in that family.
int HoldLoopbackPort(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    len = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(port);
    len = sizeof a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ListenerTest, ListenAddressDecidesTheFamilies) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // `hold`: the family the listener does not serve, whose loopback port
  // is held for the case (a port chosen for one family may be another
  // program's in the other).
  struct Case {
    const char* listen;
    bool v4;
    bool v6;
    int hold;
  } cases[] = {{"0.0.0.0", true, false, AF_INET6}, {"::", true, true, 0}, {"::1", false, true, AF_INET}};
  network::IoPoolFromContext(Context::Background());  // the pool's own descriptors
  int before = CountSockets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Parts parts;
    std::shared_ptr<Listener> l;
    uint16_t port = 0;
    int held = -1;
    for (int attempt = 0; attempt < 20 && (!l || (c.hold && held < 0)); ++attempt) {
      if (l) (void)l->Close();
      l = New(parts.Make({"tcp"}, Listen(c.listen)));
      ASSERT_FALSE(l->Start());
      port = TcpPort(*l);
      if (c.hold) held = HoldLoopbackPort(c.hold, port);
    }
    ASSERT_TRUE(!c.hold || held >= 0) << "no port free in both families";
    int fd = nettest::PosixConnect(port);
    EXPECT_EQ(fd >= 0, c.v4);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(ConnectV6Loopback(port) == 0, c.v6);
    ASSERT_TRUE(WaitFor([&] { return parts.streams->Metadata().size() == size_t(c.v4) + size_t(c.v6); }));
    // An IPv4 client of a dual-stack socket is seen as IPv4.
    // The local address is the one each client reached, also on a wildcard
    // socket.
    for (const auto& m : parts.streams->Metadata()) {
      EXPECT_FALSE(m.Identity().source.Addr().is_v6() && m.Identity().source.IsIPv4());
      EXPECT_TRUE(m.origin_destination.Addr().is_loopback()) << m.origin_destination.String();
      EXPECT_EQ(m.origin_destination.Port(), port);
    }
    parts.streams->CloseAll();
    (void)l->Close();
    if (held >= 0) ::close(held);
  }
  // Close lets the acceptors go on their own thread.
  EXPECT_TRUE(WaitFor([&] { return CountSockets() == before; })) << nettest::ListFds();
}

TEST(ListenerTest, RefusedSettingsListenOnNothing) {
  auto netns = Listen(nullptr);
  netns.netns = "/run/netns/x";
  auto proxy_protocol = Listen(nullptr);
  proxy_protocol.proxy_protocol = true;
  auto no_header = Listen(nullptr);
  no_header.proxy_protocol_accept_no_header = true;
  auto bad_interface = Listen("0.0.0.0");
  bad_interface.bind_interface = "nosuchif0";
  struct Case {
    const char* name;
    std::vector<std::string> network;
    option::ListenOptions listen;
    bool tproxy;
    std::string error;
  } cases[] = {
      {"netns tcp", {"tcp"}, netns, false, "get current netns: not implemented"},
      {"netns udp", {"udp"}, netns, false, "get current netns: not implemented"},
      {"proxy protocol", {"tcp"}, proxy_protocol, false, "Proxy Protocol is deprecated and removed in quorlane 1.6.0"},
      {"proxy protocol without header",
       {"tcp"},
       no_header,
       false,
       "Proxy Protocol is deprecated and removed in quorlane 1.6.0"},
      {"unknown interface", {"udp"}, bad_interface, false, "route ip+net: nosuchif0: no such network interface"},
  };
  network::IoPoolFromContext(Context::Background());  // the pool's own descriptors
  int before = CountSockets();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parts parts;
    auto o = parts.Make(c.network, c.listen);
    o.tproxy = c.tproxy;
    auto l = New(o);
    Error err = l->Start();
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_FALSE(err.Is(ErrBind()));
    EXPECT_FALSE(l->TCPListener());
    EXPECT_FALSE(l->UDPConn());
    (void)l->Close();
  }
  EXPECT_EQ(CountSockets(), before);
}

TEST(ListenerTest, RoutingMarkChangesNothing) {
  Parts parts;
  auto listen = Listen(nullptr);
  listen.routing_mark.value = 7;
  auto l = New(parts.Make({"tcp"}, listen));
  ASSERT_FALSE(l->Start());
  int fd = nettest::PosixConnect(TcpPort(*l));
  EXPECT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return parts.streams->Metadata().size() == 1; }));
  ::close(fd);
  parts.streams->CloseAll();
  (void)l->Close();
}

// The first interface that is not a loopback one, if any.
std::string NonLoopbackInterface() {
  std::string name;
  if (auto* list = ::if_nameindex()) {
    for (auto* i = list; i->if_index != 0 && name.empty(); ++i)
      if (std::string(i->if_name) != "lo") name = i->if_name;
    ::if_freenameindex(list);
  }
  return name;
}

// "bind_interface" leaves a loopback listener unbound, so local clients
// reach it; any other listen address is bound, and then only takes
// connections that arrive on that interface.
TEST(ListenerTest, InterfaceBindingSkipsLoopbackListeners) {
  const std::string ifname = NonLoopbackInterface();
  if (ifname.empty()) GTEST_SKIP() << "no interface but loopback";
  struct Case {
    const char* listen;
    bool loopback_client_accepted;
  } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"0.0.0.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    if (std::string(c.listen) == "::1" && !HaveIPv6Loopback()) continue;
    Parts parts;
    auto listen = Listen(c.listen);
    listen.bind_interface = ifname;
    auto l = New(parts.Make({"tcp", "udp"}, listen));
    ASSERT_FALSE(l->Start());
    uint16_t port = TcpPort(*l);
    bool accepted = std::string(c.listen) == "::1" ? ConnectV6Loopback(port) == 0 : [&] {
      int fd = nettest::PosixConnect(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }();
    EXPECT_EQ(accepted, c.loopback_client_accepted);
    parts.streams->CloseAll();
    (void)l->Close();
  }
}

class FakeSystemProxy : public SystemProxy {
 public:
  explicit FakeSystemProxy(Error enable_error) : enable_error_(std::move(enable_error)) {}
  Error Enable() override {
    if (enable_error_) return enable_error_;
    enabled_ = true;
    return {};
  }
  bool IsEnabled() const override { return enabled_; }
  Error Disable() override {
    enabled_ = false;
    ++*disabled;
    return {};
  }
  std::shared_ptr<int> disabled = std::make_shared<int>(0);

 private:
  Error enable_error_;
  bool enabled_ = false;
};

TEST(ListenerTest, SystemProxyNamesTheListenerWhileItRuns) {
  struct Case {
    const char* listen;
    std::string host;
  } cases[] = {{nullptr, "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen ? c.listen : "absent");
    Parts parts;
    auto o = parts.Make({"tcp"}, Listen(c.listen));
    o.set_system_proxy = true;
    o.system_proxy_socks = true;
    std::string host;
    uint16_t port = 0;
    bool socks = false;
    std::shared_ptr<int> disabled;
    o.system_proxy = [&](const std::string& h, uint16_t p, bool s) -> Result<std::unique_ptr<SystemProxy>> {
      host = h, port = p, socks = s;
      auto proxy = std::make_unique<FakeSystemProxy>(Error{});
      disabled = proxy->disabled;
      return std::unique_ptr<SystemProxy>(std::move(proxy));
    };
    auto l = New(o);
    ASSERT_FALSE(l->Start());
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, TcpPort(*l));
    EXPECT_NE(port, 0);
    EXPECT_TRUE(socks);
    EXPECT_FALSE(l->Close());
    EXPECT_EQ(*disabled, 1);
  }
}

TEST(ListenerTest, SystemProxyFailureFailsStart) {
  Parts parts;
  auto o = parts.Make({"tcp"});
  o.set_system_proxy = true;
  // Without a platform stand-in.
  auto bare = New(o);
  EXPECT_EQ(bare->Start().Text(), "set system proxy: system proxy is not available in this build");
  (void)bare->Close();
  o.system_proxy = [](const std::string&, uint16_t, bool) -> Result<std::unique_ptr<SystemProxy>> {
    return std::unique_ptr<SystemProxy>(std::make_unique<FakeSystemProxy>(Error::New("denied")));
  };
  auto l = New(o);
  EXPECT_EQ(l->Start().Text(), "set system proxy: denied");
  // What was opened before stays until Close.
  EXPECT_TRUE(l->TCPListener());
  EXPECT_FALSE(l->Close());
}

TEST(ListenerTest, DatagramsReachTheHandlerAndRepliesGoBack) {
  Parts parts;
  auto l = New(parts.Make({"udp"}));
  parts.packets->writer = &l->Writer();
  ASSERT_FALSE(l->Start());
  EXPECT_EQ(l->UDPAddr().String(), "127.0.0.1:0");
  uint16_t port = l->UDPConn()->LocalAddr().Port();
  EXPECT_TRUE(HasLine(*parts.logger, "udp server started at 127.0.0.1:" + std::to_string(port)));
  int fd = listenertest::UdpClient();
  for (int i = 0; i < 20; ++i) {
    std::string payload = nettest::Pattern(100 + i * 700, i);
    ASSERT_TRUE(listenertest::SendTo(fd, port, payload));
    EXPECT_EQ(listenertest::RecvOne(fd), payload);
  }
  ::close(fd);
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(WaitFor([&] { return l.use_count() == 1; }));
  for (const auto& line : parts.logger->Lines()) EXPECT_NE(line.level, log::kLevelError) << line.text;
}

TEST(ListenerTest, FullReplyQueueDropsQuietlyUntilClosed) {
  Parts parts;
  auto o = parts.Make({"udp"});
  o.disable_packet_output = true;  // nothing drains the queue
  auto l = New(o);
  int64_t in_use = network::BuffersInUse() + 1;  // the read buffer
  ASSERT_FALSE(l->Start());
  ASSERT_TRUE(WaitFor([&] { return network::BuffersInUse() == in_use; }));
  auto dest = network::Socksaddr(asio::ip::make_address("127.0.0.1"), 9);
  for (size_t i = 0; i < kPacketOutboundCapacity; ++i) {
    auto b = network::Buffer::Copy(std::as_bytes(std::span("x", 1)));
    EXPECT_FALSE(l->WritePacket(b, dest));
  }
  EXPECT_FALSE(HasLine(*parts.logger, "dropped packet to "));
  auto extra = network::Buffer::Copy(std::as_bytes(std::span("y", 1)));
  EXPECT_FALSE(l->WritePacket(extra, dest));
  EXPECT_TRUE(HasLine(*parts.logger, "dropped packet to 127.0.0.1:9"));
  EXPECT_EQ(network::BuffersInUse(), in_use + int64_t(kPacketOutboundCapacity));

  (void)l->Close();
  auto late = network::Buffer::Copy(std::as_bytes(std::span("z", 1)));
  EXPECT_TRUE(l->WritePacket(late, dest).Is(ErrClosed()));
}

TEST(ListenerTest, CloseLeavesNoSocketAndNoTask) {
  Parts parts;
  network::IoPoolFromContext(Context::Background());  // the pool's own descriptors
  auto warm = New(parts.Make({"tcp", "udp"}));
  ASSERT_FALSE(warm->Start());
  (void)warm->Close();
  ASSERT_TRUE(WaitFor([&] { return warm.use_count() == 1; }));

  int before = CountSockets();
  for (int round = 0; round < 3; ++round) {
    auto l = New(parts.Make({"tcp", "udp"}));
    parts.packets->writer = &l->Writer();
    ASSERT_FALSE(l->Start());
    int fd = listenertest::UdpClient();
    ASSERT_TRUE(listenertest::SendTo(fd, l->UDPConn()->LocalAddr().Port(), "ping"));
    EXPECT_EQ(listenertest::RecvOne(fd), "ping");
    ::close(fd);
    EXPECT_FALSE(l->Close());
    std::weak_ptr<Listener> weak = l;
    l.reset();
    // The accept, read and write-back tasks each hold the listener.
    EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  }
  EXPECT_TRUE(WaitFor([&] { return CountSockets() == before; })) << nettest::ListFds();
  for (const auto& line : parts.logger->Lines()) EXPECT_NE(line.level, log::kLevelError) << line.text;
}


// Connections the proxy closed first linger in TIME_WAIT on its port; a
// new listener takes the port anyway, while two live listeners still
// cannot share it.
TEST(ListenerTest, PortWithLingeringConnectionsIsTakenAgain) {
  Parts parts;
  auto first = New(parts.Make({"tcp"}));
  ASSERT_FALSE(first->Start());
  uint16_t port = TcpPort(*first);
  for (int i = 0; i < 3; ++i) {
    int fd = nettest::PosixConnect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitFor([&] { return parts.streams->Metadata().size() == size_t(i) + 1; }));
    parts.streams->CloseAll();  // the server side closes first
    std::string rest;
    EXPECT_TRUE(nettest::ReadToEnd(fd, rest));
    ::close(fd);
  }
  Parts other;
  auto rival = New(other.Make({"tcp"}, Listen("127.0.0.1", port)));
  EXPECT_EQ(rival->Start().Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use");
  (void)rival->Close();
  EXPECT_FALSE(first->Close());

  auto second = New(parts.Make({"tcp"}, Listen("127.0.0.1", port)));
  ASSERT_FALSE(second->Start());
  int fd = nettest::PosixConnect(port);
  EXPECT_GE(fd, 0);
  ::close(fd);
  parts.streams->CloseAll();
  EXPECT_FALSE(second->Close());
}

// Listen errors name "tcp4"/"udp4" only for 0.0.0.0, which listens on
// IPv4 alone; a taken port is of the bind kind, for callers that tell this
// machine's faults from the configuration's.
TEST(ListenerTest, ListenErrorsNameTheNetwork) {
  struct Case {
    const char* listen;
    const char* network;
    const char* text;
  } cases[] = {
      {"0.0.0.0", "tcp", "tcp4"}, {"127.0.0.1", "tcp", "tcp"}, {"0.0.0.0", "udp", "udp4"}, {"127.0.0.1", "udp", "udp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + c.network);
    Parts parts;
    auto holder = New(parts.Make({c.network}, Listen(c.listen)));
    ASSERT_FALSE(holder->Start());
    uint16_t port = std::string(c.network) == "tcp" ? TcpPort(*holder) : holder->UDPConn()->LocalAddr().Port();
    auto l = New(parts.Make({c.network}, Listen(c.listen, port)));
    Error err = l->Start();
    EXPECT_EQ(err.Text(), std::string("listen ") + c.text + " " + c.listen + ":" + std::to_string(port) +
                              ": bind: Address already in use");
    EXPECT_TRUE(err.Is(ErrBind()));
    (void)l->Close();
    (void)holder->Close();
  }
}

// Close returns with the sockets closed, so the next core can listen on
// the same ports at once, wherever Close is called from. The listener's
// I/O thread is kept busy meanwhile, so a close merely queued behind it
// would still hold the ports.
TEST(ListenerTest, CloseFreesThePortsBeforeItReturns) {
  enum class Caller { kOutsideThePool, kTheSocketsThread, kAnotherIoThread };
  for (Caller caller : {Caller::kOutsideThePool, Caller::kTheSocketsThread, Caller::kAnotherIoThread}) {
    SCOPED_TRACE(static_cast<int>(caller));
    Parts parts;
    auto l = New(parts.Make({"tcp", "udp"}));
    ASSERT_FALSE(l->Start());
    const uint16_t tcp_port = TcpPort(*l);
    const uint16_t udp_port = l->UDPConn()->LocalAddr().Port();
    auto executor = l->TCPListener()->get_executor();
    auto& pool = network::IoPoolFromContext(Context::Background());

    std::atomic<int> busy{0};
    auto keep_busy = [&](const network::Executor& ex) {
      asio::post(ex, [&] {
        ++busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
    };
    std::promise<bool> closed;
    auto result = closed.get_future();
    auto close_and_probe = [&] {
      EXPECT_FALSE(l->Close());
      // Nothing listens any more, even when the descriptor's close is
      // still on its way to a busy thread.
      closed.set_value(nettest::PosixConnect(tcp_port) < 0);
    };
    switch (caller) {
      case Caller::kOutsideThePool:
        keep_busy(executor);
        keep_busy(l->UDPConn()->GetExecutor());
        ASSERT_TRUE(WaitFor([&] { return busy.load() >= 1; }));
        close_and_probe();
        EXPECT_TRUE(PortFree(SOCK_STREAM, tcp_port));
        EXPECT_TRUE(PortFree(SOCK_DGRAM, udp_port));
        break;
      case Caller::kTheSocketsThread:
        asio::post(executor, close_and_probe);
        break;
      case Caller::kAnotherIoThread:
        keep_busy(executor);
        ASSERT_TRUE(WaitFor([&] { return busy.load() == 1; }));
        asio::post(pool.NextOtherThan(executor), close_and_probe);
        break;
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "Close did not return";
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(WaitFor([&] { return PortFree(SOCK_STREAM, tcp_port) && PortFree(SOCK_DGRAM, udp_port); }));
    EXPECT_TRUE(WaitFor([&] { return l.use_count() == 1; }));
    for (const auto& line : parts.logger->Lines()) EXPECT_NE(line.level, log::kLevelError) << line.text;
  }
}

// Records the thread each connection is served on.
class ThreadRecordingStreamHandler : public adapter::StreamSink {
 public:
  network::Task<Error> NewStream(Context, network::ConnPtr conn, adapter::InboundContext) override {
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
    on_own_thread.push_back(network::OnThreadOf(conn->GetExecutor()));
    conns.push_back(std::move(conn));
    co_return Error{};
  }
  size_t Served() {
    std::lock_guard lock(mu);
    return threads.size();
  }
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::vector<bool> on_own_thread;
  std::vector<network::ConnPtr> conns;
};

// Every thread of the pool accepts connections of its own on the one port
// and serves them there, with no hand-over to another thread, also a
// thread the pool adds after the listener started; Close frees the port
// of all its sockets.
TEST(ListenerTest, EveryIoThreadAcceptsAndServesItsOwnConnections) {
  struct Case {
    const char* name;
    int initial;   // threads at the start; the pool grows to three
    size_t limit;  // connections made at most
  } cases[] = {
      // The kernel spreads connections over the sockets by their addresses:
      // with 60 of them, a thread left without one is a fault, not chance.
      {"all threads from the start", 3, 60},
      // The new sockets open on their threads soon after the growth.
      {"two threads added after the start", 1, 300},
  };
  for (const auto& c : cases) {
    Context ctx = service::ContextWithRegistry(Context::Background());
    auto pool = std::make_shared<network::IoPool>(c.initial, 3);
    service::Register<network::IoPool>(ctx, pool);
    Parts parts;
    auto handler = std::make_shared<ThreadRecordingStreamHandler>();
    auto o = parts.Make({"tcp"});
    o.context = ctx;
    o.conn_handler = handler;
    auto l = New(o);
    ASSERT_FALSE(l->Start()) << c.name;
    const uint16_t port = TcpPort(*l);
    pool->Reserve(3);
    auto distinct = [&] {
      std::lock_guard lock(handler->mu);
      std::vector<std::thread::id> threads = handler->threads;
      std::sort(threads.begin(), threads.end());
      return size_t(std::unique(threads.begin(), threads.end()) - threads.begin());
    };
    std::vector<int> clients;
    while (distinct() < 3 && clients.size() < c.limit) {
      for (int i = 0; i < 20; ++i) {
        int fd = nettest::PosixConnect(port);
        ASSERT_GE(fd, 0) << c.name;
        clients.push_back(fd);
      }
      ASSERT_TRUE(WaitFor([&] { return handler->Served() == clients.size(); })) << c.name;
    }
    EXPECT_EQ(distinct(), 3u) << c.name;
    {
      std::lock_guard lock(handler->mu);
      EXPECT_EQ(std::count(handler->on_own_thread.begin(), handler->on_own_thread.end(), false), 0) << c.name;
      for (auto& conn : handler->conns) (void)conn->Close();
    }
    for (int fd : clients) ::close(fd);
    EXPECT_FALSE(l->Close()) << c.name;
    // No socket of the port is left: nothing answers, and a listener that
    // binds the port alone, as the first socket does, takes it.
    EXPECT_LT(nettest::PosixConnect(port), 0) << c.name;
    auto next = New(parts.Make({"tcp"}, Listen("127.0.0.1", port)));
    EXPECT_FALSE(next->Start()) << c.name;
    EXPECT_FALSE(next->Close()) << c.name;
    for (const auto& line : parts.logger->Lines()) EXPECT_NE(line.level, log::kLevelError) << c.name << line.text;
  }
}

// Waits for one byte of its connection, then touches its own state.
class ReadingStreamHandler : public adapter::StreamSink {
 public:
  network::Task<Error> NewStream(Context, network::ConnPtr conn, adapter::InboundContext) override {
    reading = true;
    std::array<std::byte, 1> byte{};
    auto n = co_await conn->Read(byte);
    reading = false;
    (void)conn->Close();
    done->store(n.ok() && *n == 1);
    co_return Error{};
  }
  std::atomic<bool> reading{false};
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

// Close ends a connection still being served by closing it, and returns
// once its handling has ended; the handler, which its inbound let go of
// meanwhile, lives until then.
TEST(ListenerTest, CloseEndsConnectionsBeingServed) {
  Parts parts;
  auto handler = std::make_shared<ReadingStreamHandler>();
  auto o = parts.Make({"tcp"});
  o.conn_handler = handler;
  auto l = New(o);
  ASSERT_FALSE(l->Start());
  int fd = nettest::PosixConnect(TcpPort(*l));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitFor([&] { return handler->reading.load(); }));
  std::weak_ptr<ReadingStreamHandler> weak = handler;
  auto done = handler->done;
  handler.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(done->load());  // its read ended without a byte
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte;
  EXPECT_LE(::read(fd, &byte, 1), 0);
  ::close(fd);
}

// The out-of-descriptors case runs in a process of its own (this binary
// started again on this one test), so the lowered limit and the spent
// descriptors cannot reach other tests; a fresh process rather than a bare
// fork, because a forked child of a threaded process may not start threads.
constexpr const char* kChildFds = "CORVANE_LISTENER_CHILD_FDS";

// The child's side: listens, runs out of descriptors for a while, reports
// the logged accept failures and whether a connection was served once
// descriptors were free again.
[[noreturn]] void ServeOutOfDescriptors(int ready, int report) {
  Context ctx = service::ContextWithRegistry(Context::Background());
  auto pool = std::make_shared<network::IoPool>(1);
  service::Register<network::IoPool>(ctx, pool);
  Parts parts;
  auto o = parts.Make({"tcp"});
  o.context = ctx;
  auto l = New(o);
  if (l->Start()) _exit(101);
  uint16_t port = TcpPort(*l);
  // A sanitized build checks the type of an object the first time it meets
  // a pair of types, through a pipe it opens for the check; out of
  // descriptors it cannot, and reports an invalid object. Turning the accept
  // failure into an error once beforehand meets the failure path's types
  // while descriptors are free.
  (void)network::FromErrorCode(boost::system::error_code(EMFILE, boost::system::system_category()));
  // Take every descriptor the lowered limit leaves; freeing them lets
  // accept work again.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit low{static_cast<rlim_t>(highest + 2), lim.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> spare;
  for (int fd; (fd = ::dup(0)) >= 0;) spare.push_back(fd);
  if (::write(ready, &port, sizeof port) != sizeof port) _exit(102);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int failures = 0;
  for (const auto& line : parts.logger->Lines())
    if (line.level == log::kLevelError) ++failures;
  for (int fd : spare) ::close(fd);
  bool served = WaitFor([&] { return parts.streams->Metadata().size() == 1; });
  int result[2] = {failures, served ? 1 : 0};
  if (::write(report, result, sizeof result) != sizeof result) _exit(103);
  _exit(0);
}

// Out of descriptors, accept fails again and again: the listener logs each
// failure and backs off instead of spinning, and serves again once
// descriptors are free.
TEST(ListenerTest, AcceptBacksOffWhileOutOfDescriptors) {
  if (const char* fds = std::getenv(kChildFds)) {
    int ready = -1, report = -1;
    if (std::sscanf(fds, "%d,%d", &ready, &report) != 2) _exit(100);
    ServeOutOfDescriptors(ready, report);
  }
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const std::string fds = std::to_string(ready[1]) + "," + std::to_string(report[1]);
  const std::string filter = "--gtest_filter=ListenerTest.AcceptBacksOffWhileOutOfDescriptors";
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<std::string> env_text{std::string(kChildFds) + "=" + fds};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(kChildFds, 0) != 0) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's own test report would interleave with this one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // A sanitizer report made while the child is out of descriptors does not
  // stop the child: anything on the child's error output fails the test.
  int child_errors = ::memfd_create("child-stderr", MFD_CLOEXEC);
  ASSERT_GE(child_errors, 0);
  posix_spawn_file_actions_adddup2(&actions, child_errors, STDERR_FILENO);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  ::close(report[1]);
  ASSERT_EQ(spawned, 0);
  uint16_t port = 0;
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
  int client = nettest::PosixConnect(port);
  EXPECT_GE(client, 0);
  int result[2] = {0, 0};
  pollfd q{report[0], POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 20000), 1);
  EXPECT_EQ(::read(report[0], result, sizeof result), ssize_t(sizeof result));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(client);
  ::close(ready[0]);
  ::close(report[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::string errors(64 * 1024, '\0');
  ssize_t n = ::pread(child_errors, errors.data(), errors.size(), 0);
  ::close(child_errors);
  errors.resize(n > 0 ? n : 0);
  EXPECT_EQ(errors, "");
  // 5 ms doubling over 400 ms is about seven tries; a spinning loop logs
  // thousands.
  EXPECT_GE(result[0], 1);
  EXPECT_LE(result[0], 20);
  EXPECT_EQ(result[1], 1);
}

}  // namespace
}  // namespace quorlane::listener
