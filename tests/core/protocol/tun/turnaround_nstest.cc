// The kernel-side turn-around on a real TUN device, in a namespace of the
// test's own: the test plays the packet path for a connection's handshake,
// enters the flow, and then megabytes both ways pass with not one data
// segment reaching the device's reader, while the close still does.

#include "core/protocol/tun/turnaround.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/tun.h"
#include "tests/support/netns.h"

namespace quorlane::tun {
namespace {

namespace ip = boost::asio::ip;
using corvane::platform::TunDevice;

constexpr uint16_t kSlot = 10001;

struct Read {
  std::vector<uint8_t> frame;  // the offload header, then the packet
  Packet packet;
};

// The next IPv4 TCP packet the device hands its reader within `ms`
// (the kernel's own IPv6 chatter skipped); false when none comes.
bool ReadTcp(const TunDevice& device, Read& out, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{device.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    out.frame.resize(70000);
    const ssize_t n = ::read(device.Fd(), out.frame.data(), out.frame.size());
    if (n <= static_cast<ssize_t>(device.VnetHeaderLen())) continue;
    out.frame.resize(static_cast<size_t>(n));
    std::span<uint8_t> data(out.frame.data() + device.VnetHeaderLen(), out.frame.size() - device.VnetHeaderLen());
    if (out.packet.Parse(data) && !out.packet.v6() && out.packet.Protocol() == kProtoTCP && out.packet.HasPorts())
      return true;
  }
  return false;
}

int Listener(uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0xac130001);  // 172.19.0.1
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

uint8_t PatternByte(size_t i, int dir) { return static_cast<uint8_t>((i * 131 + dir * 7) >> 3); }

// Sends `total` bytes of a pattern on `from` while reading them on `to`;
// true when all arrive intact within the time limit.
bool Bulk(int from, int to, size_t total, int dir) {
  std::thread writer([from, total, dir] {
    std::vector<uint8_t> buf(256 * 1024);
    for (size_t sent = 0; sent < total;) {
      const size_t n = std::min(buf.size(), total - sent);
      for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i, dir);
      const ssize_t w = ::send(from, buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  });
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  bool intact = true;
  while (got < total) {
    const ssize_t n = ::recv(to, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) intact &= buf[i] == PatternByte(got + static_cast<size_t>(i), dir);
    got += static_cast<size_t>(n);
  }
  writer.join();
  return intact && got == total;
}

// The egress hook the program is attached by: a tcx link, or the clsact
// filter kernels without tcx get.
class TurnAroundNsTest : public ::testing::TestWithParam<bool> {};

TEST_P(TurnAroundNsTest, EnteredFlowBypassesTheReaderUntilItCloses) {
  REQUIRE_NETNS();
  const bool clsact = GetParam();
  corvane::platform::TunOptions options;
  options.name = "qtunturn0";
  options.inet4_address = {{ip::make_address("172.19.0.1"), 30}};
  auto device = TunDevice::Open(options);
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_TRUE(testutil::Sh("ip route add 10.77.0.0/24 dev qtunturn0"));
  auto turn = TurnAround::Create((*device)->Index());
  if (!turn) GTEST_SKIP() << turn.error().Text();
  if (Error err = clsact ? (*turn)->AttachClsact() : (*turn)->Attach()) GTEST_SKIP() << err.Text();

  const IPBytes a = ToBytes(ip::make_address("172.19.0.1")), b = ToBytes(ip::make_address("172.19.0.2"));
  uint16_t listen_port = 0;
  const int listener = Listener(listen_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(80);
  far.sin_addr.s_addr = htonl(0x0a4d0002);  // 10.77.0.2
  (void)::connect(client, reinterpret_cast<sockaddr*>(&far), sizeof(far));

  // The handshake through the test, as the stack's packet path turns it.
  FlowKey flow;
  int server = -1;
  Read r;
  for (int i = 0; i < 8 && server < 0; ++i) {
    ASSERT_TRUE(ReadTcp(**device, r, 2000)) << "handshake stalled";
    Packet& p = r.packet;
    if (std::memcmp(p.Src(), a.bytes, 4) == 0 && std::memcmp(p.Dst(), b.bytes, 4) == 0) {
      p.Rewrite(flow.dst.bytes, flow.dport, flow.src.bytes, flow.sport, r.frame[0] & corvane::platform::kVnetNeedsChecksum);
    } else {
      flow.src = p.SrcBytes();
      flow.dst = p.DstBytes();
      flow.sport = p.SrcPort();
      flow.dport = p.DstPort();
      p.Rewrite(b.bytes, kSlot, a.bytes, listen_port, r.frame[0] & corvane::platform::kVnetNeedsChecksum);
    }
    ASSERT_EQ(::write((*device)->Fd(), r.frame.data(), r.frame.size()), static_cast<ssize_t>(r.frame.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server = ::accept4(listener, nullptr, nullptr, 0);
  }
  ASSERT_GE(server, 0) << "no connection accepted";
  ::fcntl(client, F_SETFL, 0);
  for (int s : {client, server}) {
    timeval limit{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }
  FlowKey inner = flow;
  inner.src = b;
  inner.sport = kSlot;
  inner.dst = a;
  inner.dport = listen_port;
  ASSERT_TRUE((*turn)->Add(flow, inner));
  EXPECT_EQ((*turn)->Entries(), 2u);
  // The handshake's last packet may still be on its way up.
  while (ReadTcp(**device, r, 100)) {
  }

  EXPECT_TRUE(Bulk(client, server, 16 << 20, 0)) << "client to server";
  EXPECT_TRUE(Bulk(server, client, 16 << 20, 1)) << "server to client";
  EXPECT_FALSE(ReadTcp(**device, r, 200)) << "a segment of the entered flow reached the reader, flags "
                                          << int{r.packet.TcpFlags()};

  // The close goes up, as sent, for the slot table to see.
  ::shutdown(client, SHUT_WR);
  ASSERT_TRUE(ReadTcp(**device, r, 2000)) << "the FIN did not reach the reader";
  EXPECT_TRUE(r.packet.TcpFlags() & kTcpFin);
  EXPECT_EQ(r.packet.SrcBytes(), flow.src);
  EXPECT_EQ(r.packet.SrcPort(), flow.sport);
  EXPECT_EQ(r.packet.DstPort(), flow.dport);

  (*turn)->Remove(flow, inner);
  EXPECT_EQ((*turn)->Entries(), 0u);
  // Reset, not closed: nothing of this connection is sent on later into
  // the next case's device of the same name and addresses.
  const linger abort{1, 0};
  for (int s : {client, server}) ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  for (int s : {client, server, listener}) ::close(s);
  turn->reset();
  // The hook goes with the object: the device's egress is left as it was.
  if (clsact) {
    EXPECT_EQ(testutil::ShOutput("tc filter show dev qtunturn0 egress 2>/dev/null"), "");
  }
  EXPECT_FALSE((*device)->Close());
}

INSTANTIATE_TEST_SUITE_P(Hooks, TurnAroundNsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "clsact" : "tcx"; });

}  // namespace
}  // namespace quorlane::tun
