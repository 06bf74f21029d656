// A listener that reads its UDP port on every I/O thread: sources spread
// over the sockets and stay on theirs, replies reach the client from the
// port it wrote to, whichever thread writes them, and the forms that must
// keep one socket keep it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <set>

#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/transport/listener/errors.h"
#include "core/transport/listener/listener.h"
#include "tests/core/common/listener/listener_fixture.h"

namespace quorlane::listener {
namespace {

using listenertest::WaitFor;
namespace asio = boost::asio;

// Echoes every datagram through the socket it came in on, from that
// socket's read loop or, with `off_thread`, from another thread of the
// pool (as an answer from upstream is written); records each source's
// sockets and whether the handler ran on its socket's thread.
class SpreadEchoHandler : public PacketHandler {
 public:
  void NewPacketEx(network::Buffer& buffer, network::Socksaddr source, size_t socket) override {
    {
      std::lock_guard lock(mu);
      sockets[source.Port()].insert(socket);
      if (!network::OnThreadOf(listener->UDPConn(socket)->GetExecutor())) ++off_its_thread;
    }
    auto reply = std::make_shared<network::Buffer>(network::Buffer::Copy(buffer.Bytes()));
    auto write = [l = listener->shared_from_this(), reply, socket, source] {
      (void)l->WritePacketVia(socket, *reply, source);  // a lost echo shows as a missing reply
    };
    if (off_thread)
      asio::post(pool->NextOtherThan(listener->UDPConn(socket)->GetExecutor()), write);
    else
      write();
  }
  Listener* listener = nullptr;
  network::IoPool* pool = nullptr;
  bool off_thread = false;
  std::mutex mu;
  std::map<uint16_t, std::set<size_t>> sockets;
  int off_its_thread = 0;
};

struct SpreadParts {
  Context ctx = service::ContextWithRegistry(Context::Background());
  std::shared_ptr<network::IoPool> pool;
  std::shared_ptr<testing::CaptureLogger> logger = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<SpreadEchoHandler> handler = std::make_shared<SpreadEchoHandler>();

  SpreadParts(int threads, int max) : pool(std::make_shared<network::IoPool>(threads, max)) {
    service::Register<network::IoPool>(ctx, pool);
    handler->pool = pool.get();
  }
  std::shared_ptr<Listener> Make(bool per_thread, option::ListenOptions listen = {}) {
    Options o;
    o.context = ctx;
    o.logger = logger;
    o.network = {"udp"};
    o.listen = std::move(listen);
    o.packet_handler = handler;
    o.udp_socket_per_thread = per_thread;
    auto l = New(o);
    handler->listener = l.get();
    return l;
  }
};

// Many sources, each sending a few datagrams: with 40 of them over three
// sockets, a socket left without one is a fault, not chance. A source that
// moved to another socket would lose its flow there.
TEST(ListenerUdpSpreadTest, SourcesSpreadStayOnTheirSocketAndAreAnsweredFromThePort) {
  struct Case {
    const char* name;
    bool off_thread;
  } cases[] = {{"answered on the read loop", false}, {"answered from another thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpreadParts parts(3, 3);
    parts.handler->off_thread = c.off_thread;
    auto l = parts.Make(true);
    ASSERT_FALSE(l->Start());
    ASSERT_EQ(l->UDPSocketCount(), 3u);
    const uint16_t port = l->UDPConn()->LocalAddr().Port();
    for (size_t i = 0; i < l->UDPSocketCount(); ++i) EXPECT_EQ(l->UDPConn(i)->LocalAddr().Port(), port);
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(listenertest::UdpClient());
    listenertest::ExpectEchoesFromPort(clients, port, 3);
    {
      std::lock_guard lock(parts.handler->mu);
      EXPECT_EQ(parts.handler->sockets.size(), clients.size());
      std::set<size_t> used;
      for (const auto& [source, sockets] : parts.handler->sockets) {
        EXPECT_EQ(sockets.size(), 1u) << "source port " << source << " came in on several sockets";
        used.insert(sockets.begin(), sockets.end());
      }
      EXPECT_EQ(used.size(), 3u);
      EXPECT_EQ(parts.handler->off_its_thread, 0);
    }
    for (int fd : clients) ::close(fd);
    EXPECT_FALSE(l->Close());
    // The last echo written from another thread may still hold the
    // listener, and through its context the pool, which must not go on
    // its own thread.
    EXPECT_TRUE(WaitFor([&] { return l.use_count() == 1; }));
    // No socket of the port is left.
    EXPECT_TRUE(listenertest::PortFree(SOCK_DGRAM, port));
    for (const auto& line : parts.logger->Lines()) EXPECT_NE(line.level, log::kLevelError) << line.text;
  }
}

// Where sharing the port further cannot apply, or the inbound did not ask
// for it, one socket reads.
TEST(ListenerUdpSpreadTest, OneSocketWhereThePortMustNotBeSpread) {
  option::ListenOptions reuse;
  reuse.reuse_addr = true;  // the port may be another program's too
  struct Case {
    const char* name;
    int threads, max;
    bool per_thread;
    option::ListenOptions listen;
    size_t sockets;
  } cases[] = {
      {"asked for, three threads", 3, 3, true, {}, 3},
      {"the threads the pool has at the start", 2, 4, true, {}, 2},
      {"not asked for", 3, 3, false, {}, 1},
      {"shared address", 3, 3, true, reuse, 1},
      {"a pool of one thread", 1, 1, true, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpreadParts parts(c.threads, c.max);
    auto l = parts.Make(c.per_thread, c.listen);
    ASSERT_FALSE(l->Start());
    EXPECT_EQ(l->UDPSocketCount(), c.sockets);
    EXPECT_GE(l->MaxUDPSockets(), l->UDPSocketCount());
    const uint16_t port = l->UDPConn()->LocalAddr().Port();
    int fd = listenertest::UdpClient();
    ASSERT_TRUE(listenertest::SendTo(fd, port, "ping"));
    EXPECT_EQ(listenertest::RecvOne(fd), "ping");
    ::close(fd);
    EXPECT_FALSE(l->Close());
    EXPECT_TRUE(listenertest::PortFree(SOCK_DGRAM, port));
  }
}

// A port another program holds is refused as ever, and the listener leaves
// nothing bound: once the holder lets go, the port is free.
TEST(ListenerUdpSpreadTest, PortHeldElsewhereFailsTheStartAndBindsNothing) {
  int holder = listenertest::UdpClient();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint16_t port = listenertest::LocalPort(holder);
  SpreadParts parts(3, 3);
  option::ListenOptions listen;
  listen.listen = option::AddressValue{asio::ip::make_address("127.0.0.1")};
  listen.listen_port = port;
  auto l = parts.Make(true, listen);
  Error err = l->Start();
  EXPECT_TRUE(err.Is(ErrBind())) << err.Text();
  EXPECT_EQ(l->UDPSocketCount(), 0u);
  (void)l->Close();
  ::close(holder);
  EXPECT_TRUE(listenertest::PortFree(SOCK_DGRAM, port));
}

}  // namespace
}  // namespace quorlane::listener
