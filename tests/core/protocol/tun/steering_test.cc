#include "core/protocol/tun/steering.h"

#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "tests/core/protocol/tun/test_packets.h"

namespace quorlane::tun {
namespace {

using test_packets::V4, test_packets::V6;

const IPBytes kB4 = V4(172, 19, 0, 2);
const IPBytes kB6 = V6(2);

// An IP packet (IPv4 with a header of `ihl` words) with the transport's
// ports and some payload.
std::vector<uint8_t> SteeredPacket(bool v6, uint8_t proto, const IPBytes& src, const IPBytes& dst, uint16_t sport,
                                   uint16_t dport, int ihl = 5) {
  const size_t ip = v6 ? 40 : 4 * ihl;
  std::vector<uint8_t> p(ip + 20 + 16, 0xab);
  if (v6) {
    p[0] = 0x60;
    p[6] = proto;
    std::memcpy(&p[8], src.bytes, 16);
    std::memcpy(&p[24], dst.bytes, 16);
  } else {
    p[0] = static_cast<uint8_t>(0x40 | ihl);
    p[9] = proto;
    std::memcpy(&p[12], src.bytes, 4);
    std::memcpy(&p[16], dst.bytes, 4);
  }
  Store16(&p[ip], sport);
  Store16(&p[ip + 2], dport);
  return p;
}

class SteeringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fd = LoadSteeringProgram(kB4, kB6);
    if (!fd) GTEST_SKIP() << fd.error().Text();  // without the right to load BPF programs
    fd_ = *fd;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // What the program returns for `packet`, run by the kernel behind an
  // Ethernet header that names the packet's family (the kernel refuses to
  // run an IP packet shorter than an IP header: that one goes as a frame
  // of another type, which the program does not look at).
  uint32_t Run(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame(14 + packet.size());
    const bool v6 = !packet.empty() && (packet[0] >> 4) == 6;
    Store16(&frame[12], packet.size() < 20 ? 0x88b5 : v6 ? 0x86dd : 0x0800);
    std::memcpy(frame.data() + 14, packet.data(), packet.size());
    bpf_attr attr{};
    attr.test.prog_fd = static_cast<uint32_t>(fd_);
    attr.test.data_in = reinterpret_cast<uint64_t>(frame.data());
    attr.test.data_size_in = static_cast<uint32_t>(frame.size());
    attr.test.repeat = 1;
    EXPECT_EQ(::syscall(SYS_bpf, BPF_PROG_TEST_RUN, &attr, sizeof(attr)), 0) << std::strerror(errno);
    return attr.test.retval;
  }

  int fd_ = -1;
};

// Replies to a turned-around connection go to the queue of their slot.
TEST_F(SteeringTest, RepliesToTheSecondAddressGoByTheirSlot) {
  const IPBytes a4 = V4(172, 19, 0, 1), a6 = V6(1);
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t slot;
  };
  const Case cases[] = {
      {"v4", SteeredPacket(false, kProtoTCP, a4, kB4, 40000, 10001), 10001},
      {"v4 other slot", SteeredPacket(false, kProtoTCP, a4, kB4, 40000, 65535), 65535},
      {"v4 with options", SteeredPacket(false, kProtoTCP, a4, kB4, 40000, 12345, 8), 12345},
      {"v4 from a loopback service", SteeredPacket(false, kProtoTCP, a4, kB4, 22, 30002), 30002},
      {"v6", SteeredPacket(true, kProtoTCP, a6, kB6, 40000, 10002), 10002},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.packet), c.slot) << c.name;
}

// Everything else goes by a hash that keeps a flow on one queue, spreads
// flows, and sees addresses and ports both.
TEST_F(SteeringTest, OtherPacketsGoByTheirFlow) {
  const IPBytes client = V4(172, 19, 0, 1), server = V4(10, 99, 0, 2);
  for (bool v6 : {false, true}) {
    const IPBytes src = v6 ? V6(1) : client, dst = v6 ? V6(9) : server;
    for (uint8_t proto : {kProtoTCP, kProtoUDP}) {
      std::array<int, 4> per_queue{};
      std::set<uint32_t> by_address;
      // Even ports, as the kernel gives connections.
      for (uint16_t port = 40000; port < 40512; port += 2) {
        auto packet = SteeredPacket(v6, proto, src, dst, port, 5201);
        const uint32_t value = Run(packet);
        // The payload has no say.
        packet.back() ^= 0xff;
        EXPECT_EQ(Run(packet), value) << v6 << " " << int{proto} << " " << port;
        ++per_queue[value % 4];
        IPBytes other = dst;
        other.bytes[v6 ? 15 : 3] = static_cast<uint8_t>(port / 2);
        by_address.insert(Run(SteeredPacket(v6, proto, src, other, 40000, 5201)));
      }
      for (int n : per_queue) EXPECT_GT(n, 256 / 8) << "flows crowd on some queues: v6 " << v6 << " proto " << int{proto};
      EXPECT_GT(by_address.size(), 200u) << "the destination address is not hashed";
    }
  }
  // TCP to the second address over UDP, or to another address on the
  // slot's port, is an ordinary flow and not a reply.
  std::set<uint32_t> values;
  for (uint16_t port = 40000; port < 40016; ++port) {
    values.insert(Run(SteeredPacket(false, kProtoUDP, client, kB4, port, 10001)));
    values.insert(Run(SteeredPacket(false, kProtoTCP, client, server, port, 10001)));
  }
  EXPECT_GT(values.size(), 16u);
}

// Packets the program cannot read whole end on queue 0 instead of failing.
TEST_F(SteeringTest, TruncatedAndUnknownPacketsGoToTheFirstQueue) {
  auto full = SteeredPacket(false, kProtoTCP, V4(172, 19, 0, 1), kB4, 40000, 10001);
  const std::vector<uint8_t> cases[] = {
      std::vector<uint8_t>(full.begin(), full.begin() + 21),                               // ports cut off
      std::vector<uint8_t>(full.begin(), full.begin() + 8),                                // header cut off
      [] { auto p = SteeredPacket(false, kProtoTCP, V4(1, 2, 3, 4), kB4, 1, 2); p[0] = 0x55; return p; }(),  // version 5
  };
  for (const auto& packet : cases) EXPECT_EQ(Run(packet), 0u);
}

}  // namespace
}  // namespace quorlane::tun
