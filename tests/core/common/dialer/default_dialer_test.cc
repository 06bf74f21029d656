// The default dialer against real loopback peers: stream and datagram
// dials, local addresses, socket options read back from the kernel, the
// connect time-out and the sockets a network reset closes.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "core/common/dialer/default.h"
#include "core/common/dialer/dialer.h"
#include "core/common/service/registry.h"
#include "core/protocol/direct/outbound.h"
#include "core/route/conn.h"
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
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpEcho() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Echoes one datagram, waiting up to 5 s; returns its sender's address.
  std::optional<Socksaddr> EchoOne() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    return Socksaddr(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Runs a coroutine whose result type has no empty state on the io thread.
template <typename F>
auto Await(nettest::IoThread& io, F&& make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  io.Run([&]() -> network::Task<void> { out.emplace(co_await make()); });
  return std::move(*out);
}

int NativeFd(network::Conn* conn) {
  if (auto* tcp = network::FindLayer<network::TcpConn>(conn)) return tcp->NativeHandle();
  if (auto* udp = network::FindLayer<network::UdpConn>(conn)) return udp->socket().native_handle();
  return -1;
}
int NativeFd(network::PacketConn* conn) {
  auto* udp = network::FindLayer<network::UdpPacketConn>(conn);
  return udp ? udp->socket().native_handle() : -1;
}

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

class DefaultDialerTest : public ::testing::Test {
 protected:
  Context ctx_ = service::ContextWithRegistry(Context::Background());
  nettest::IoThread io_;

  Result<network::DialerPtr> Build(const option::DialerOptions& options) {
    return NewWithOptions(ctx_, options, false);
  }
  Result<network::ConnPtr> Dial(network::Dialer& dialer, std::string network, Socksaddr destination) {
    return Await(io_, [&]() -> network::Task<Result<network::ConnPtr>> {
      co_return co_await dialer.DialContext(ctx_, network, destination);
    });
  }
  Result<network::PacketConnPtr> Listen(network::Dialer& dialer, Socksaddr destination) {
    return Await(io_, [&]() -> network::Task<Result<network::PacketConnPtr>> {
      co_return co_await dialer.ListenPacket(ctx_, destination);
    });
  }
  void Close(network::ConnPtr& conn) {
    io_.Run([&]() -> network::Task<void> {
      conn->Close();
      conn.reset();
      co_return;
    });
  }
};

TEST_F(DefaultDialerTest, DirectOutboundCarriesTcpAndUdp) {
  auto outbound = direct::NewOutbound(ctx_, nullptr, nullptr, "direct", option::DirectOutboundOptions{});
  ASSERT_TRUE(outbound.ok()) << outbound.error().Text();

  nettest::PosixListener listener;
  auto conn = Dial(**outbound, "tcp", listener.addr());
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  auto written = io_.Run([&]() -> network::Task<Error> {
    const std::string hello = "hello";
    co_return co_await (*conn)->Write(std::as_bytes(std::span(hello)));
  });
  ASSERT_FALSE(written) << written.Text();
  char buf[5];
  ASSERT_EQ(::recv(peer, buf, sizeof buf, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  Close(*conn);
  std::string rest;
  EXPECT_TRUE(nettest::ReadToEnd(peer, rest));
  ::close(peer);

  UdpEcho echo;
  auto udp = Dial(**outbound, "udp", Loopback(echo.port()));
  ASSERT_TRUE(udp.ok()) << udp.error().Text();
  std::thread replier([&] { echo.EchoOne(); });
  auto reply = Await(io_, [&]() -> network::Task<Result<std::string>> {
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

  auto packet = Listen(**outbound, Loopback(echo.port()));
  ASSERT_TRUE(packet.ok()) << packet.error().Text();
  std::thread answerer([&] { echo.EchoOne(); });
  auto answer = Await(io_, [&]() -> network::Task<Result<std::pair<std::string, Socksaddr>>> {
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
  EXPECT_EQ(answer->second.Unmap(), Loopback(echo.port()));
  io_.Run([&]() -> network::Task<void> {
    (*packet)->Close();
    co_return;
  });
}

}  // namespace
}  // namespace quorlane::dialer
