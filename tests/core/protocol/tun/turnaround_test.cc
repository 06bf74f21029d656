#include "core/protocol/tun/turnaround.h"

#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/syscall.h>

#include <cstring>
#include <vector>

#include "tests/core/protocol/tun/test_packets.h"

namespace quorlane::tun {
namespace {

constexpr uint32_t kRedirect = 7;  // TC_ACT_REDIRECT
constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kRst = 0x04;

using test_packets::V4, test_packets::V6;

FlowKey Flow(const IPBytes& src, uint16_t sport, const IPBytes& dst, uint16_t dport, bool v6) {
  FlowKey k;
  k.src = src;
  k.dst = dst;
  k.sport = sport;
  k.dport = dport;
  k.v6 = v6;
  return k;
}

// The sum of TCP's pseudo-header and segment, which a correct checksum
// folds to all ones; the IPv4 header's likewise.
uint16_t TcpSum(const std::vector<uint8_t>& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ip = v6 ? 40 : 20, n = v6 ? 16 : 4;
  uint32_t sum = ChecksumAdd(0, &p[v6 ? 8 : 12], 2 * n);
  sum += kProtoTCP + static_cast<uint32_t>(p.size() - ip);
  return ChecksumFold(ChecksumAdd(sum, &p[ip], p.size() - ip));
}
uint16_t IpSum(const std::vector<uint8_t>& p) { return ChecksumFold(ChecksumAdd(0, p.data(), 20)); }

// A TCP segment of the flow with valid checksums.
std::vector<uint8_t> Segment(const FlowKey& f, uint8_t flags, uint8_t proto = kProtoTCP) {
  return test_packets::MakePacket(f.v6, proto, f.src, f.dst, f.sport, f.dport, false, false, flags);
}

class TurnAroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kernel runs a traffic-control program on a frame with an
    // Ethernet header in front.
    auto turn = TurnAround::Create(1, 14);
    if (!turn) GTEST_SKIP() << turn.error().Text();  // without the right to load BPF programs
    turn_ = std::move(*turn);
  }

  // The program's verdict on `packet`, which it may rewrite in place.
  uint32_t Run(std::vector<uint8_t>& packet) {
    std::vector<uint8_t> frame(14 + packet.size()), out(frame.size() + 64);
    Store16(&frame[12], (packet[0] >> 4) == 6 ? 0x86dd : 0x0800);
    std::memcpy(frame.data() + 14, packet.data(), packet.size());
    bpf_attr attr{};
    attr.test.prog_fd = static_cast<uint32_t>(turn_->ProgramFd());
    attr.test.data_in = reinterpret_cast<uint64_t>(frame.data());
    attr.test.data_size_in = static_cast<uint32_t>(frame.size());
    attr.test.data_out = reinterpret_cast<uint64_t>(out.data());
    attr.test.data_size_out = static_cast<uint32_t>(out.size());
    attr.test.repeat = 1;
    EXPECT_EQ(::syscall(SYS_bpf, BPF_PROG_TEST_RUN, &attr, sizeof(attr)), 0) << std::strerror(errno);
    EXPECT_EQ(attr.test.data_size_out, frame.size());
    packet.assign(out.begin() + 14, out.begin() + attr.test.data_size_out);
    return attr.test.retval;
  }

  std::unique_ptr<TurnAround> turn_;
};

struct Family {
  const char* name;
  bool v6;
  IPBytes s, d, a, b;
};
const Family kFamilies[] = {
    {"v4", false, V4(172, 19, 0, 1), V4(93, 184, 216, 34), V4(172, 19, 0, 1), V4(172, 19, 0, 2)},
    {"v6", true, V6(1), V6(0x99, 0x20), V6(1), V6(2)},
};

// Both directions of an entered flow come out rewritten as the packet
// path would write them, with checksums that verify, and are sent back
// into the device.
TEST_F(TurnAroundTest, EnteredFlowsAreRewrittenBothWays) {
  for (const auto& fam : kFamilies) {
    const FlowKey client = Flow(fam.s, 40002, fam.d, 443, fam.v6);
    const FlowKey inner = Flow(fam.b, 10007, fam.a, 38211, fam.v6);
    ASSERT_TRUE(turn_->Add(client, inner)) << fam.name;
    struct Case {
      FlowKey before, after;
    };
    const Case cases[] = {
        {client, inner},
        {Flow(fam.a, 38211, fam.b, 10007, fam.v6), Flow(fam.d, 443, fam.s, 40002, fam.v6)},
    };
    for (const auto& c : cases) {
      for (uint8_t flags : {kAck, uint8_t(kAck | kPsh)}) {
        auto packet = Segment(c.before, flags);
        EXPECT_EQ(Run(packet), kRedirect) << fam.name;
        auto want = Segment(c.after, flags);
        EXPECT_EQ(packet, want) << fam.name << " port " << c.before.sport;
        EXPECT_EQ(TcpSum(packet), 0xffff) << fam.name;
        if (!fam.v6) {
          EXPECT_EQ(IpSum(packet), 0xffff);
        }
      }
    }
    turn_->Remove(client, inner);
  }
  EXPECT_EQ(turn_->Entries(), 0u);
}

// What the packet path must still see goes on unchanged: flows not
// entered (or removed), the handshake and the close, other protocols,
// and IPv4 packets whose ports the program does not read at a fixed place.
TEST_F(TurnAroundTest, OthersPassUntouched) {
  for (const auto& fam : kFamilies) {
    const FlowKey client = Flow(fam.s, 40002, fam.d, 443, fam.v6);
    const FlowKey inner = Flow(fam.b, 10007, fam.a, 38211, fam.v6);
    const FlowKey removed = Flow(fam.s, 40004, fam.d, 443, fam.v6);
    ASSERT_TRUE(turn_->Add(client, inner));
    ASSERT_TRUE(turn_->Add(removed, Flow(fam.b, 10008, fam.a, 38211, fam.v6)));
    turn_->Remove(removed, Flow(fam.b, 10008, fam.a, 38211, fam.v6));
    EXPECT_EQ(turn_->Entries(), 2u);
    struct Case {
      const char* name;
      std::vector<uint8_t> packet;
    };
    std::vector<Case> cases = {
        {"unknown flow", Segment(Flow(fam.s, 40006, fam.d, 443, fam.v6), kAck)},
        {"removed flow", Segment(removed, kAck)},
        {"syn", Segment(client, kSyn)},
        {"fin", Segment(client, uint8_t(kAck | kFin))},
        {"rst", Segment(client, kRst)},
        {"reply fin", Segment(Flow(fam.a, 38211, fam.b, 10007, fam.v6), uint8_t(kAck | kFin))},
        {"udp", Segment(client, kAck, kProtoUDP)},
    };
    if (!fam.v6) {
      auto fragment = Segment(client, kAck);
      fragment[6] = 0x20;  // more fragments
      cases.push_back({"fragment", fragment});
      auto options = Segment(client, kAck);
      options[0] = 0x46;
      cases.push_back({"options", options});
    }
    for (auto& c : cases) {
      const auto before = c.packet;
      EXPECT_EQ(Run(c.packet), 0u) << fam.name << " " << c.name;
      EXPECT_EQ(c.packet, before) << fam.name << " " << c.name;
    }
    turn_->Remove(client, inner);
  }
}

}  // namespace
}  // namespace quorlane::tun
