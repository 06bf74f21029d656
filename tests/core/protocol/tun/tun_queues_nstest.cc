// A TUN device with two queues and the stack's steering program, in a
// namespace of the test's own: datagrams of different flows spread over
// both queues, each flow staying on one, and TCP to the stack's second
// address reaches the queue its port names; cut back to one queue, the
// device sends everything there.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>

#include "core/protocol/tun/steering.h"
#include "platform/tun.h"
#include "tests/support/netns.h"

namespace quorlane::tun {
namespace {

namespace ip = boost::asio::ip;
using corvane::platform::TunDevice;

// The queue that gives an IPv4 packet of `proto` within a second (the
// kernel's own IPv6 chatter on the new link skipped), the packet read
// after its offload header; -1 when none does.
int ReadingQueue(const TunDevice& device, uint8_t proto, std::vector<uint8_t>& packet) {
  const auto& fds = device.QueueFds();
  const size_t vnet = device.VnetHeaderLen();
  for (int round = 0; round < 16; ++round) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 1000) <= 0) return -1;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      packet.resize(70000);
      ssize_t n = ::read(fds[i], packet.data(), packet.size());
      if (n < static_cast<ssize_t>(vnet + 20)) continue;
      packet.erase(packet.begin(), packet.begin() + static_cast<ptrdiff_t>(vnet));
      packet.resize(static_cast<size_t>(n) - vnet);
      if ((packet[0] >> 4) == 4 && packet[9] == proto) return static_cast<int>(i);
    }
  }
  return -1;
}

// A UDP socket on `port`, and a datagram from it into the device's route.
int BoundSocket(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{AF_INET, htons(port), {}};
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0) << port;
  return s;
}
bool SendDatagram(int s) {
  sockaddr_in to{AF_INET, htons(5201), {}};
  to.sin_addr.s_addr = htonl(0x0a4d0002);  // 10.77.0.2
  return ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 1;
}

TEST(TunQueuesTest, FlowsSpreadAndRepliesFollowTheirSlot) {
  REQUIRE_NETNS();
  corvane::platform::TunOptions options;
  options.name = "qtunmq0";
  options.mtu = 1500;
  options.inet4_address = {{ip::make_address("172.19.0.1"), 30}};
  options.queues = 2;
  auto device = TunDevice::Open(options);
  ASSERT_TRUE(device) << device.error().Text();
  ASSERT_EQ((*device)->QueueFds().size(), 2u);
  IPBytes b4 = ToBytes(ip::make_address("172.19.0.2"));
  auto program = LoadSteeringProgram(b4, std::nullopt);
  ASSERT_TRUE(program) << program.error().Text();
  ASSERT_FALSE((*device)->SetSteering(*program));
  ::close(*program);
  ASSERT_TRUE(testutil::Sh("ip route add 10.77.0.0/24 dev qtunmq0"));

  // Datagrams from 32 even source ports (the kernel gives connections
  // even ones): each port's two datagrams come out of one queue, and both
  // queues get some.
  std::array<int, 2> per_queue{};
  std::vector<uint8_t> packet;
  for (uint16_t port = 41000; port < 41064; port += 2) {
    const int s = BoundSocket(port);
    int first = -1;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(SendDatagram(s));
      int queue = ReadingQueue(**device, kProtoUDP, packet);
      ASSERT_GE(queue, 0) << "port " << port;
      if (i == 0) first = queue;
      EXPECT_EQ(queue, first) << "port " << port << " changed queue";
    }
    ++per_queue[first];
    ::close(s);
  }
  EXPECT_GT(per_queue[0], 4);
  EXPECT_GT(per_queue[1], 4);

  // A connection attempt to the second address on port P is read from
  // queue P modulo 2.
  for (uint16_t port : {10000, 10001, 20001, 20002}) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{AF_INET, htons(port), {}};
    to.sin_addr.s_addr = htonl(0xac130002);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    int queue = ReadingQueue(**device, kProtoTCP, packet);
    EXPECT_EQ(queue, port % 2) << "port " << port;
    ::close(s);
  }

  // Left with one queue (the stack's fallback without the program), the
  // device sends every flow there: none is lost to a queue nobody reads.
  (*device)->KeepOneQueue();
  ASSERT_EQ((*device)->QueueFds().size(), 1u);
  for (uint16_t port = 42000; port < 42016; port += 2) {
    const int s = BoundSocket(port);
    ASSERT_TRUE(SendDatagram(s));
    EXPECT_EQ(ReadingQueue(**device, kProtoUDP, packet), 0) << "port " << port;
    ::close(s);
  }
  EXPECT_FALSE((*device)->Close());
}

}  // namespace
}  // namespace quorlane::tun
