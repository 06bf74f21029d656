// The default dialer against real loopback peers: stream and datagram
// dials, local addresses, socket options read back from the kernel, the
// connect time-out and the sockets a network reset closes.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>

#include "core/common/service/registry.h"
#include "core/protocol/direct/outbound.h"
#include "core/route/conn.h"
#include "core/transport/dialer/default.h"
#include "core/transport/dialer/dialer.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::dialer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using network::Socksaddr;

Socksaddr Loopback(uint16_t port) { return Socksaddr(asio::ip::make_address("127.0.0.1"), port); }

// A blocking UDP peer on 127.0.0.1 that answers every datagram with itself.
class UdpEcho {
 public:
  UdpEcho() { fd_ = nettest::BindLoopbackUdp(port_); }
  ~UdpEcho() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Echoes one datagram, waiting up to 5 s; returns its sender's address.
  std::optional<Socksaddr> EchoOne() {
    // The wait is bounded so that a datagram that never comes ends the echo thread instead of
    // blocking its join for good. A time-out (0) and an error (-1) both give no address.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    // The socket structure holds address and port in network byte order, while both constructors
    // here take host order.
    return Socksaddr(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The first layer of `conn`'s stack that is a T.
template <typename T, typename C>
T* LayerOfType(C* conn) {
  // Connections are stacked, and each layer names the one below it; the walk ends at the bottom,
  // where that pointer is null.
  for (C* c = conn; c; c = c->Layer().below)
    if (auto* t = dynamic_cast<T*>(c)) return t;
  return nullptr;
}

// A stream connection is searched for the layer that exposes a socket, and a UDP one by its type.
// The result is -1 when neither is found, which also covers a connection whose socket has not been
// opened yet.
int NativeFd(network::Conn* conn) {
  if (auto* tcp = network::FindIn<&network::StreamLayer::socket>(*conn)) return tcp->NativeHandle();
  if (auto* udp = LayerOfType<network::UdpConn>(conn)) return udp->socket().native_handle();
  return -1;
}
int NativeFd(network::PacketConn* conn) {
  auto* udp = LayerOfType<network::UdpPacketConn>(conn);
  return udp ? udp->socket().native_handle() : -1;
}

// A failed call gives -1, including a call on the descriptor -1 that NativeFd returns when it
// finds no socket.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Runs the dialer's coroutines on one I/O thread while the test body blocks on the result, so
// tests read sequentially. The context carries a service registry; a test that wants the dialer to
// find a service registers it there before calling Build.
class DefaultDialerTest : public ::testing::Test {
 protected:
  Context ctx_ = service::ContextWithRegistry(Context::Background());
  nettest::IoThread io_;

  Result<network::DialerPtr> Build(const option::DialerOptions& options) {
    return NewWithOptions(ctx_, options, false);
  }
  Result<network::ConnPtr> Dial(network::Dialer& dialer, std::string network, Socksaddr destination) {
    // The lambda captures the parameters by reference. That holds only because Await does not
    // return before the coroutine has finished.
    return nettest::Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
      co_return co_await dialer.DialContext(ctx_, network, destination);
    });
  }
  Result<network::PacketConnPtr> Listen(network::Dialer& dialer, Socksaddr destination) {
    return nettest::Await(io_, [&]() -> network::Task<Result<network::PacketConnPtr>> {
      co_return co_await dialer.ListenPacket(ctx_, destination);
    });
  }
  // Both the close and the release of the caller's reference happen on the I/O thread, so the
  // socket is not torn down under an operation running there. The caller's pointer is null
  // afterwards.
  void Close(network::ConnPtr& conn) {
    io_.Run([&]() -> network::Task<void> {
      (void)conn->Close();
      conn.reset();
      co_return;
    });
  }
};

// Sends data through the direct outbound in three ways: a TCP stream, a connected UDP socket and
// an unconnected one that names its destination with each packet.
TEST_F(DefaultDialerTest, DirectOutboundCarriesTcpAndUdp) {
  auto outbound = direct::NewOutbound(ctx_, nullptr, std::make_shared<testing::CaptureLogger>(), "direct",
                                      option::DirectOutboundOptions{});
  ASSERT_TRUE(outbound.ok()) << outbound.error().Text();

  nettest::PosixListener listener;
  // The dial can finish before Accept is called on this same thread, because the kernel completes
  // the handshake for a listening socket on its own.
  auto conn = Dial(**outbound, "tcp", listener.addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  auto written = io_.Run([&]() -> network::Task<Error> {
    // The string lives in the coroutine frame, so the span passed to Write stays valid while the
    // coroutine is suspended.
    const std::string hello = "hello";
    co_return co_await (*conn)->Write(std::as_bytes(std::span(hello)));
  });
  ASSERT_FALSE(written) << written.Text();
  char buf[5];
  // MSG_WAITALL waits for all five bytes, since a stream may hand them over in pieces.
  ASSERT_EQ(::recv(peer, buf, sizeof buf, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  Close(*conn);
  std::string rest;
  // The peer must reach the end of the stream after the local close, in contrast to the reset test
  // further down, where it has to see an error.
  EXPECT_TRUE(nettest::ReadToEnd(peer, rest));
  ::close(peer);

  UdpEcho echo;
  auto udp = Dial(**outbound, "udp", Loopback(echo.port()));
  ASSERT_TRUE(udp.ok()) << udp.error().Text();
  // EchoOne blocks, so it needs its own thread while this one waits for the reply. The thread is
  // joined before the next assertion: a failed assertion returns at once, and destroying a thread
  // that is still joinable ends the process.
  std::thread replier([&] { echo.EchoOne(); });
  auto reply = nettest::Await(io_, [&]() -> network::Task<Result<std::string>> {
    const std::string ping = "ping";
    if (Error err = co_await (*udp)->Write(std::as_bytes(std::span(ping)))) co_return err;
    std::array<std::byte, 64> in{};
    auto n = co_await (*udp)->Read(in);
    if (!n) co_return n.error();
    co_return std::string(reinterpret_cast<const char*>(in.data()), *n);
  });
  replier.join();
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(*reply, "ping");
  Close(*udp);

  // The destination helps to choose the socket, but this socket is not tied to it: each
  // WritePacket names its target and ReadPacket reports who answered.
  auto packet = Listen(**outbound, Loopback(echo.port()));
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  std::thread answerer([&] { echo.EchoOne(); });
  auto answer = nettest::Await(io_, [&]() -> network::Task<Result<std::pair<std::string, Socksaddr>>> {
    const std::string ping = "pong";
    network::Buffer out = network::Buffer::Copy(std::as_bytes(std::span(ping)));
    if (Error err = co_await (*packet)->WritePacket(out, Loopback(echo.port()))) co_return err;
    network::Buffer in = network::Buffer::Get(network::kSmallBufferSize);
    auto from = co_await (*packet)->ReadPacket(in);
    if (!from) co_return from.error();
    auto bytes = in.Bytes();
    co_return std::pair{std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *from};
  });
  answerer.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->first, "pong");
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the comparison holds whichever
  // form the socket reports.
  EXPECT_EQ(answer->second.Unmap(), Loopback(echo.port()));
  io_.Run([&]() -> network::Task<void> {
    (void)(*packet)->Close();
    co_return;
  });
}

// In each of these cases the dialer itself can be built; the refusal comes from the dial or listen
// call.
TEST_F(DefaultDialerTest, RefusesWhatItCannotDial) {
  struct Case {
    const char* name;
    Socksaddr destination;
    const char* netns;
    const char* error;
  };
  // The netns case uses an ordinary loopback destination, so its error can come only from the
  // namespace setting.
  const Case cases[] = {
      {"no address", Socksaddr(), "", "invalid address"},
      {"domain", Socksaddr::FromFqdn("example.com", 80), "", "domain not resolved"},
      {"netns", Loopback(1), "ns1", "get current netns: not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::DialerOptions options;
    options.netns = c.netns;
    auto dialer = Build(options);
    ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
    auto conn = Dial(**dialer, "tcp", c.destination);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), c.error);
  }
  option::DialerOptions netns;
  netns.netns = "ns1";
  // The dialer is a temporary that lives to the end of this statement, which is long enough
  // because Listen blocks until the call is done.
  auto packet = Listen(**Build(netns), Loopback(1));
  ASSERT_FALSE(packet.ok());
  EXPECT_EQ(packet.error().Text(), "get current netns: not implemented");
}

// A network strategy, or network types given alone, cannot be combined with a setting that fixes
// the local side or with Fast Open. The check happens when the dialer is built, so nothing is
// dialed here.
TEST_F(DefaultDialerTest, RefusesConflictingNetworkStrategy) {
  const std::string conflict =
      "`network_strategy` is conflict with `bind_interface`, `inet4_bind_address`, `inet6_bind_address` and "
      "`tcp_fast_open`";
  const auto v4 = option::AddressValue{asio::ip::make_address("127.0.0.1")};
  const auto v6 = option::AddressValue{asio::ip::make_address("::1")};
  struct Case {
    const char* name;
    std::function<void(option::DialerOptions&)> set;
    bool refused;
  } cases[] = {
      {"strategy with a bind address and fast open",
       [&](auto& o) {
         o.inet4_bind_address = v4;
         o.tcp_fast_open = true;
         // The zero value still counts as a strategy that was set: what matters is its presence,
         // not which one it is.
         o.network_strategy = option::NetworkStrategy{};
       },
       true},
      {"strategy with an IPv6 bind address",
       [&](auto& o) {
         o.inet6_bind_address = v6;
         o.network_strategy = option::NetworkStrategy::kHybrid;
       },
       true},
      {"types alone with an interface",
       [](auto& o) {
         o.bind_interface = "lo";
         o.network_type = {option::InterfaceType{}};
       },
       true},
      {"types alone with fast open",
       [](auto& o) {
         o.tcp_fast_open = true;
         o.network_type = {option::InterfaceType::kEthernet};
       },
       true},
      {"types with a fallback delay",
       [](auto& o) {
         o.bind_interface = "lo";
         o.network_type = {option::InterfaceType{}};
         // These are the settings of the refused interface case plus a delay, and that addition
         // alone makes them acceptable.
         o.fallback_delay.value = 300ms;
       },
       false},
      {"types with fallback types and fast open",
       [](auto& o) {
         o.tcp_fast_open = true;
         o.network_type = {option::InterfaceType::kWifi};
         // Fallback types have the same effect as the delay: types with Fast Open are refused
         // alone but accepted together with these.
         o.fallback_network_type = {option::InterfaceType::kCellular};
       },
       false},
      {"strategy without binding", [](auto& o) { o.network_strategy = option::NetworkStrategy::kFallback; }, false},
  };
  for (const auto& c : cases) {
    option::DialerOptions options;
    c.set(options);
    auto built = Build(options);
    // One comparison covers both outcomes: a successful build counts as an empty text, so an
    // unexpected error shows up with its message.
    EXPECT_EQ(built.ok() ? "" : built.error().Text(), c.refused ? conflict : "") << c.name;
  }
}

// Keep-alive, routing mark, address reuse and fragmentation as the kernel
// reports them on the sockets the dialer opened.
TEST_F(DefaultDialerTest, SocketOptionsReachTheKernel) {
  nettest::PosixListener listener;
  UdpEcho echo;
  // One row holds a change to the options and the values the kernel should then report. In the
  // idle column, -2 means that neither idle time nor interval is checked.
  struct Case {
    const char* name;
    std::function<void(option::DialerOptions&)> set;
    int keep_alive, idle, interval;  // stream socket
    int mark;                        // every socket
    int reuse_stream, reuse_packet;
    int mtu_discover;  // unconnected UDP socket
  };
  // What a new socket starts with depends on the host's settings, so the default is read from an
  // untouched socket instead of being assumed. The rows that allow fragmentation expect exactly
  // this value, meaning the dialer left the option alone.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int kDefaultPmtu = IntOption(probe, IPPROTO_IP, IP_MTU_DISCOVER);
  ::close(probe);
  // Without settings, keep-alive is on with 300 s idle and 75 s between probes. The settings are
  // independent: an idle time of 60 s gives 60 and 75. Fragmentation is prevented by default,
  // shown as IP_PMTUDISC_DO.
  const Case cases[] = {
      {"defaults", [](auto&) {}, 1, 300, 75, 0, 0, 0, IP_PMTUDISC_DO},
      {"idle alone", [](auto& o) { o.tcp_keep_alive.value = 60s; }, 1, 60, 75, 0, 0, 0, IP_PMTUDISC_DO},
      {"keep-alive off",
       [](auto& o) {
         // The switch wins over the times set beside it: SO_KEEPALIVE must read 0 although 60 s
         // and 10 s are given.
         o.disable_tcp_keep_alive = true;
         o.tcp_keep_alive.value = 60s;
         o.tcp_keep_alive_interval.value = 10s;
       },
       0, -2, -2, 0, 0, 0, IP_PMTUDISC_DO},
      {"routing mark", [](auto& o) { o.routing_mark.value = 0x1234; }, 1, 300, 75, 0x1234, 0, 0, IP_PMTUDISC_DO},
      {"reuse address", [](auto& o) { o.reuse_addr = true; }, 1, 300, 75, 0, 0, 1, IP_PMTUDISC_DO},
      {"fragment allowed", [](auto& o) { o.udp_fragment = true; }, 1, 300, 75, 0, 0, 0, kDefaultPmtu},
      {"component allows", [](auto& o) { o.udp_fragment_default = true; }, 1, 300, 75, 0, 0, 0, kDefaultPmtu},
      {"fragment refused over component",
       [](auto& o) {
         // The explicit option outranks the component's default, so true here and false below
         // still gives IP_PMTUDISC_DO.
         o.udp_fragment_default = true;
         o.udp_fragment = false;
       },
       1, 300, 75, 0, 0, 0, IP_PMTUDISC_DO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    option::DialerOptions options;
    c.set(options);
    auto dialer = Build(options);
    ASSERT_TRUE(dialer.ok()) << dialer.error().Text();

    auto conn = Dial(**dialer, "tcp", listener.addr());
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    int peer = listener.Accept();
    int fd = NativeFd(conn->get());
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.keep_alive);
    if (c.idle != -2) {
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    }
    // Linux lets only a privileged process set a mark, so the routing mark row needs the test to
    // run with that right.
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_MARK), c.mark);
    // Address reuse is expected on packet sockets only: the row that turns it on has 0 for the
    // stream and 1 for the packet socket.
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_REUSEADDR), c.reuse_stream);
    Close(*conn);
    ::close(peer);

    auto packet = Listen(**dialer, Loopback(echo.port()));
    ASSERT_TRUE(packet.ok()) << packet.error().Text();
    int pfd = NativeFd(packet->get());
    EXPECT_EQ(IntOption(pfd, SOL_SOCKET, SO_MARK), c.mark);
    EXPECT_EQ(IntOption(pfd, SOL_SOCKET, SO_REUSEADDR), c.reuse_packet);
    EXPECT_EQ(IntOption(pfd, IPPROTO_IP, IP_MTU_DISCOVER), c.mtu_discover);
    io_.Run([&]() -> network::Task<void> {
      (void)(*packet)->Close();
      co_return;
    });
  }
}

TEST_F(DefaultDialerTest, BindsLocalAddress) {
  option::DialerOptions options;
  options.inet4_bind_address = option::AddressValue{asio::ip::make_address("127.0.0.2")};
  auto dialer = Build(options);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();

  nettest::PosixListener listener;
  auto conn = Dial(**dialer, "tcp", listener.addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ((*conn)->LocalAddr().AddrString(), "127.0.0.2");
  int peer = listener.Accept();
  Close(*conn);
  ::close(peer);

  UdpEcho echo;
  auto udp = Dial(**dialer, "udp", Loopback(echo.port()));
  ASSERT_TRUE(udp.ok()) << udp.error().Text();
  EXPECT_EQ((*udp)->LocalAddr().AddrString(), "127.0.0.2");
  Close(*udp);

  auto packet = Listen(**dialer, Loopback(echo.port()));
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  EXPECT_EQ((*packet)->LocalAddr().AddrString(), "127.0.0.2");
  io_.Run([&]() -> network::Task<void> {
    (void)(*packet)->Close();
    co_return;
  });

  // An IPv4-mapped destination takes the IPv6 settings, which bind nothing.
  auto mapped = Dial(**dialer, "tcp", Socksaddr(asio::ip::make_address("::ffff:127.0.0.1"), listener.port()));
  ASSERT_TRUE(mapped.ok()) << mapped.error().Text();
  EXPECT_NE((*mapped)->LocalAddr().Unmap().AddrString(), "127.0.0.2");
  peer = listener.Accept();
  Close(*mapped);
  ::close(peer);
}

// The kernel returns an empty name for a socket that is bound to no device. A failed call gives
// "error" so that it cannot be mistaken for that.
std::string BoundDevice(int fd) {
  char name[IFNAMSIZ] = {0};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "error";
  // The returned length may count the terminating zero, so the name is cut at the first zero
  // within it.
  return std::string(name, strnlen(name, len));
}

TEST_F(DefaultDialerTest, BindsInterfaceExceptForLoopbackDestinations) {
  option::DialerOptions options;
  options.bind_interface = "lo";
  auto dialer = Build(options);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();

  // A listening socket names no destination: it is bound.
  auto packet = Listen(**dialer, Socksaddr(asio::ip::address_v4::any(), 0));
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  EXPECT_EQ(BoundDevice(NativeFd(packet->get())), "lo");
  io_.Run([&]() -> network::Task<void> {
    (void)(*packet)->Close();
    co_return;
  });

  nettest::PosixListener listener;
  auto conn = Dial(**dialer, "tcp", listener.addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ(BoundDevice(NativeFd(conn->get())), "");
  int peer = listener.Accept();
  Close(*conn);
  ::close(peer);

  // The hook on a socket headed elsewhere, without sending anything.
  auto hook = network::BindToInterface(std::make_shared<network::SystemInterfaceFinder>(), "lo");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(hook("udp4", "192.0.2.1:53", fd));
  EXPECT_EQ(BoundDevice(fd), "lo");
  ::close(fd);
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A multicast destination is left unbound too, and the hook still reports success.
  EXPECT_FALSE(hook("udp4", "224.0.0.251:5353", fd));
  EXPECT_EQ(BoundDevice(fd), "");
  ::close(fd);
}

// The interface name is not checked when the dialer is built, so Build succeeds and the error
// appears on use. The destination is a loopback address, yet the unknown name still fails the
// call.
TEST_F(DefaultDialerTest, UnknownInterfaceFailsEveryDial) {
  option::DialerOptions options;
  options.bind_interface = "nosuch0";
  auto dialer = Build(options);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
  // Counted after the build, so that only descriptors opened by the failing call can make a
  // difference. An equal count afterwards shows that the socket was closed on the error path.
  const int fds = nettest::CountFds();
  auto packet = Listen(**dialer, Loopback(53));
  ASSERT_FALSE(packet.ok());
  EXPECT_TRUE(packet.error().Text().ends_with("no such network interface")) << packet.error().Text();
  EXPECT_EQ(nettest::CountFds(), fds);
}

// A listener whose accept queue is full drops new handshakes, so a connect
// to it waits until the time-out.
TEST_F(DefaultDialerTest, ConnectTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back after the bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);

  option::DialerOptions options;
  options.connect_timeout.value = 200ms;
  auto dialer = Build(options);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
  std::vector<network::ConnPtr> fillers;
  // Starts as an error so that the variable holds a valid result before the first dial; the loop
  // overwrites it.
  Result<network::ConnPtr> conn = Error::New("not dialed");
  // Even with a backlog of 0, Linux queues a connection, so the first dials may succeed. The loop
  // goes on until one fails, and its limit of 16 keeps the test finite where the queue does not
  // fill.
  for (int i = 0; i < 16; ++i) {
    conn = Dial(**dialer, "tcp", Loopback(port));
    if (!conn.ok()) break;
    // The successful connections are kept so that they can be closed on the I/O thread at the end.
    fillers.push_back(*conn);
  }
  ASSERT_FALSE(conn.ok()) << "the accept queue never filled";
  EXPECT_EQ(conn.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  // Callers can recognise a time-out by kind as well as by text, so both are checked.
  EXPECT_TRUE(conn.error().Is(ErrTimeout()));
  for (auto& filler : fillers) Close(filler);
  ::close(fd);
}

// Sockets the dialer opens are registered with the connection manager, and
// a reset cuts them all (with a reset, so the peer cannot take the cut for
// a complete transfer).
TEST_F(DefaultDialerTest, NetworkResetClosesOutboundSockets) {
  auto manager = std::make_shared<route::ConnectionManager>();
  // Registered before Build, so that the dialer created from this context can find the manager.
  service::Register<adapter::ConnectionManager>(ctx_, manager);
  auto dialer = Build(option::DialerOptions{});
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();

  nettest::PosixListener listener;
  UdpEcho echo;
  auto conn = Dial(**dialer, "tcp", listener.addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  int peer = listener.Accept();
  auto packet = Listen(**dialer, Loopback(echo.port()));
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  // One stream and one packet socket, so unconnected UDP sockets are tracked as well as
  // connections.
  EXPECT_EQ(manager->Count(), 2);

  manager->CloseAll();
  EXPECT_EQ(manager->Count(), 0);
  EXPECT_EQ(nettest::EndOf(peer), ECONNRESET);
  // Reading from the packet socket must return an error instead of waiting for data, which shows
  // that the socket was really closed and not just removed from the count.
  auto read = nettest::Await(io_, [&]() -> network::Task<Result<Socksaddr>> {
    network::Buffer in = network::Buffer::Get(network::kSmallBufferSize);
    co_return co_await (*packet)->ReadPacket(in);
  });
  EXPECT_FALSE(read.ok());
  ::close(peer);
  // The manager has already closed both sockets, so the handles are simply dropped without another
  // Close.
  conn->reset();
  packet->reset();
}

// Multipath TCP (IPv4 only) and Fast Open on request; bytes still arrive.
TEST_F(DefaultDialerTest, MultipathAndFastOpenOnRequest) {
  option::DialerOptions options;
  options.tcp_multi_path = true;
  options.tcp_fast_open = true;
  auto dialer = Build(options);
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
  nettest::PosixListener listener;
  auto conn = Dial(**dialer, "tcp", listener.addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Fast Open opens the socket with the first write.
  EXPECT_EQ(NativeFd(conn->get()), -1);
  // With Fast Open, this first write also starts the connection, so a connect error would surface
  // here and not in Dial.
  auto written = io_.Run([&]() -> network::Task<Error> {
    const std::string hello = "early";
    co_return co_await (*conn)->Write(std::as_bytes(std::span(hello)));
  });
  ASSERT_FALSE(written) << written.Text();
  // The descriptor must be looked up again, since it exists only after the write.
  int fd = NativeFd(conn->get());
  const int protocol = IntOption(fd, SOL_SOCKET, SO_PROTOCOL);
  // A kernel without multipath support leaves plain TCP as the working choice, so either protocol
  // is accepted.
  EXPECT_TRUE(protocol == IPPROTO_MPTCP || protocol == IPPROTO_TCP) << protocol;
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  char buf[5];
  ASSERT_EQ(::recv(peer, buf, sizeof buf, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "early");
  Close(*conn);
  ::close(peer);

  auto v6_listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v6_listener, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // On a host without IPv6 loopback the bind fails and this part is passed over without failing
  // the test.
  if (::bind(v6_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(v6_listener, 8) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(v6_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    auto v6 = Dial(**dialer, "tcp", Socksaddr(asio::ip::make_address("::1"), ntohs(addr.sin6_port)));
    ASSERT_TRUE(v6.ok()) << v6.error().Text();
    // Nobody accepts this connection. The write can still succeed, because the kernel of the
    // listening side completes the handshake by itself.
    auto written = io_.Run([&]() -> network::Task<Error> {
      const std::string hello = "v6";
      co_return co_await (*v6)->Write(std::as_bytes(std::span(hello)));
    });
    ASSERT_FALSE(written) << written.Text();
    // The same options give plain TCP here, so the multipath request is not applied to IPv6
    // destinations.
    EXPECT_EQ(IntOption(NativeFd(v6->get()), SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
    Close(*v6);
  }
  ::close(v6_listener);
}

// The destination's family decides which kind of socket is opened. No packet is sent, so nothing
// has to be listening on port 53.
TEST_F(DefaultDialerTest, ListenPacketFamilies) {
  auto dialer = Build(option::DialerOptions{});
  ASSERT_TRUE(dialer.ok()) << dialer.error().Text();
  struct Case {
    const char* destination;
    bool v6_socket;
  };
  // The IPv4 wildcard gets an IPv6 socket, while a specific IPv4 address gets an IPv4 one. A
  // mapped address counts as IPv6, so it is not unmapped before the choice.
  const Case cases[] = {{"0.0.0.0", true}, {"127.0.0.1", false}, {"::1", true}, {"::ffff:127.0.0.1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto packet = Listen(**dialer, Socksaddr(asio::ip::make_address(c.destination), 53));
    ASSERT_TRUE(packet.ok()) << packet.error().Text();
    EXPECT_EQ((*packet)->LocalAddr().Addr().is_v6(), c.v6_socket);
    io_.Run([&]() -> network::Task<void> {
      (void)(*packet)->Close();
      co_return;
    });
  }
}

}  // namespace
}  // namespace quorlane::dialer
