#include "core/protocol/tun/lwip_endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/core/protocol/tun/test_packets.h"

namespace quorlane::tun {
namespace {

using test_packets::MakePacket;
using test_packets::V4;
using test_packets::V6;

class TunLwipEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LwipEndpoint::Handlers handlers;
    handlers.output = [this](std::span<uint8_t> packet) { sent_.emplace_back(packet.begin(), packet.end()); };
    handlers.admit = [this](uint16_t slot, bool v6) -> std::optional<FlowKey> {
      if (slot == kRefusedSlot) return std::nullopt;
      FlowKey key;
      key.v6 = v6;
      key.sport = slot;
      return key;
    };
    handlers.accepted = [this](std::shared_ptr<LwipConn> conn, uint16_t slot, const FlowKey&) {
      accepted_.push_back(slot);
      conns_.push_back(std::move(conn));
    };
    endpoint_ = LwipEndpoint::Create(io_.get_executor(), std::move(handlers));
    for (bool v6 : {false, true}) ASSERT_FALSE(endpoint_->Open(A(v6), v6, 1500, ports_[v6]));
  }
  void TearDown() override {
    endpoint_->Close();
    for (auto& conn : conns_) (void)conn->Close();
    Poll();
  }
  // Runs what is ready (an io_context that ran out of work once needs a
  // restart to run again).
  void Poll() {
    io_.restart();
    io_.poll();
  }
  static IPBytes A(bool v6) { return v6 ? V6(1) : V4(172, 19, 0, 1); }
  static IPBytes B(bool v6) { return v6 ? V6(2) : V4(172, 19, 0, 2); }
  // What lwIP answered to `packet`, as parsed TCP flags per segment.
  std::vector<uint8_t> Answers(std::vector<uint8_t> packet) {
    sent_.clear();
    endpoint_->Input(packet);
    Poll();
    std::vector<uint8_t> flags;
    for (auto& s : sent_) {
      Packet p;
      if (p.Parse(s) && p.Protocol() == kProtoTCP) flags.push_back(p.TcpFlags());
    }
    return flags;
  }

  static constexpr uint16_t kRefusedSlot = 10001;
  boost::asio::io_context io_;
  std::shared_ptr<LwipEndpoint> endpoint_;
  uint16_t ports_[2] = {};
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<uint16_t> accepted_;
  std::vector<std::shared_ptr<LwipConn>> conns_;
};

TEST_F(TunLwipEndpointTest, ListenerAnswersTheStacksSegmentsOnly) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // A SYN from B:slot to the listener gets its SYN-ACK back, from the
    // listener's port.
    EXPECT_EQ(Answers(MakePacket(v6, kProtoTCP, B(v6), A(v6), 10000, ports_[v6])),
              std::vector<uint8_t>{kTcpSyn | kTcpAck});
    Packet answer;
    ASSERT_TRUE(answer.Parse(sent_.front()));
    EXPECT_EQ(answer.SrcPort(), ports_[v6]);
    EXPECT_EQ(answer.DstPort(), 10000);
    EXPECT_EQ(answer.DstBytes(), B(v6));
    // Segments whose answer lwIP would loop back inside itself (which
    // aborts the process in this build) are dropped before it: from a
    // loopback address, from the interface's own address.
    for (const IPBytes& from : {v6 ? V6(1, 0) : V4(127, 0, 0, 2), A(v6)})
      EXPECT_TRUE(Answers(MakePacket(v6, kProtoTCP, from, A(v6), 10002, ports_[v6])).empty());
  }
}

// A segment of `len` payload bytes from B:sport to the listener with the
// given numbers, its checksums whole.
std::vector<uint8_t> TcpSegment(bool v6, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                                size_t len) {
  const IPBytes from = v6 ? V6(2) : V4(172, 19, 0, 2);
  const IPBytes to = v6 ? V6(1) : V4(172, 19, 0, 1);
  auto p = MakePacket(v6, kProtoTCP, from, to, sport, dport, false, false, flags);
  const size_t l3 = v6 ? 40 : 20;
  p.resize(l3 + 20 + len, 'x');
  if (v6) {
    Store16(&p[4], static_cast<uint16_t>(p.size() - 40));
  } else {
    Store16(&p[2], static_cast<uint16_t>(p.size()));
    Store16(&p[10], 0);
    Store16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, p.data(), 20))));
  }
  uint8_t* tcp = &p[l3];
  for (int i = 0; i < 4; ++i) {
    tcp[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    tcp[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  Store16(tcp + 16, 0);
  const size_t n = v6 ? 16 : 4;
  uint32_t sum = ChecksumAdd(0, from.bytes, n);
  sum = ChecksumAdd(sum, to.bytes, n);
  sum += kProtoTCP + static_cast<uint32_t>(20 + len);
  Store16(tcp + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(sum, tcp, 20 + len))));
  return p;
}

uint32_t SeqOf(const std::vector<uint8_t>& packet) {
  Packet p;
  auto copy = packet;
  if (!p.Parse(copy)) return 0;
  const uint8_t* s = p.L4() + 4;
  return uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | s[3];
}

// lwIP 2.1 asserts, aborting the process, on a segment of an open
// connection whose sequence number lies half the number space away from
// the next one it expects; such a segment goes no further than the glue.
TEST_F(TunLwipEndpointTest, AbsurdSequenceNumbersStayOutOfLwip) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const uint16_t slot = v6 ? 20001 : 20000;
    const uint32_t isn = 1000;
    ASSERT_EQ(Answers(TcpSegment(v6, slot, ports_[v6], isn, 0, kTcpSyn, 0)), std::vector<uint8_t>{kTcpSyn | kTcpAck});
    const uint32_t server = SeqOf(sent_.front()) + 1;
    EXPECT_TRUE(Answers(TcpSegment(v6, slot, ports_[v6], isn + 1, server, kTcpAck, 0)).empty());
    ASSERT_EQ(accepted_.size(), v6 ? 2u : 1u);
    EXPECT_EQ(accepted_.back(), slot);
    for (size_t len : {0, 1})
      for (uint32_t away : {0x80000000u, 0x7fffffffu, 0x80000001u})
        EXPECT_TRUE(Answers(TcpSegment(v6, slot, ports_[v6], isn + 1 + away, server, kTcpAck, len)).empty()) << away;
  }
}

}  // namespace
}  // namespace quorlane::tun
