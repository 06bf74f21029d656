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
      (void)conn->Close();
    };
    endpoint_ = LwipEndpoint::Create(io_.get_executor(), std::move(handlers));
    for (bool v6 : {false, true}) ASSERT_FALSE(endpoint_->Open(A(v6), v6, 1500, ports_[v6]));
  }
  void TearDown() override {
    endpoint_->Close();
    io_.poll();
  }
  static IPBytes A(bool v6) { return v6 ? V6(1) : V4(172, 19, 0, 1); }
  static IPBytes B(bool v6) { return v6 ? V6(2) : V4(172, 19, 0, 2); }
  // What lwIP answered to `packet`, as parsed TCP flags per segment.
  std::vector<uint8_t> Answers(std::vector<uint8_t> packet) {
    sent_.clear();
    endpoint_->Input(packet);
    io_.poll();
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

}  // namespace
}  // namespace quorlane::tun
