#include "core/protocol/tun/wire/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/protocol/tun/refusal.h"
#include "core/protocol/tun/tcp_nat.h"
#include "tests/core/protocol/tun/test_packets.h"

namespace quorlane::tun {
namespace {

using namespace test_packets;

struct RewriteCase {
  const char* name;
  bool v6;
  uint8_t proto;
  IPBytes src, dst, new_src, new_dst;
  bool udp_zero_checksum = false;
};

// An in-place rewrite gives the packet that was built with the new
// addresses and ports from the start, checksums included.
TEST(TunPacketTest, RewritePatchesChecksumsAsIfBuiltAnew) {
  const RewriteCase cases[] = {
      {"tcp4", false, kProtoTCP, V4(172, 19, 0, 1), V4(93, 184, 216, 34), V4(172, 19, 0, 2), V4(172, 19, 0, 1)},
      {"udp4", false, kProtoUDP, V4(172, 19, 0, 1), V4(8, 8, 8, 8), V4(8, 8, 8, 8), V4(172, 19, 0, 1)},
      {"udp4 without checksum", false, kProtoUDP, V4(10, 0, 0, 1), V4(10, 0, 0, 255), V4(1, 2, 3, 4),
       V4(255, 255, 255, 255), true},
      {"tcp6", true, kProtoTCP, V6(1), V6(0x34, 0x20), V6(2), V6(1)},
      {"udp6", true, kProtoUDP, V6(1), V6(0x53, 0x26), V6(0x53, 0x26), V6(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = MakePacket(c.v6, c.proto, c.src, c.dst, 40000, 443, c.udp_zero_checksum);
    Packet view;
    ASSERT_TRUE(view.Parse(packet));
    EXPECT_EQ(view.SrcPort(), 40000);
    EXPECT_EQ(view.Protocol(), c.proto);
    view.Rewrite(c.new_src.bytes, 10001, c.new_dst.bytes, 5555);
    EXPECT_EQ(packet, MakePacket(c.v6, c.proto, c.new_src, c.new_dst, 10001, 5555, c.udp_zero_checksum));
    if (c.udp_zero_checksum) continue;
    // The same with the partial checksum of an offloaded packet.
    auto partial = MakePacket(c.v6, c.proto, c.src, c.dst, 40000, 443, false, true);
    ASSERT_TRUE(view.Parse(partial));
    view.Rewrite(c.new_src.bytes, 10001, c.new_dst.bytes, 5555, true);
    EXPECT_EQ(partial, MakePacket(c.v6, c.proto, c.new_src, c.new_dst, 10001, 5555, false, true));
  }
}

TEST(TunPacketTest, RefusesWhatItCannotRewrite) {
  auto fragment = MakePacket(false, kProtoUDP, V4(10, 0, 0, 1), V4(10, 0, 0, 2), 1, 2);
  Store16(&fragment[6], 0x2000);  // more fragments
  auto truncated = MakePacket(false, kProtoTCP, V4(10, 0, 0, 1), V4(10, 0, 0, 2), 1, 2);
  truncated.resize(30);
  auto hop_by_hop = MakePacket(true, kProtoUDP, V6(1), V6(2), 1, 2);
  hop_by_hop[6] = 0;
  std::vector<uint8_t> version5(40, 0x50);
  for (auto* p : {&fragment, &truncated, &hop_by_hop, &version5}) {
    Packet view;
    EXPECT_FALSE(view.Parse(*p));
  }
}

// Whether the IPv4 header and the transport checksum of `p` verify.
bool ChecksumsVerify(std::span<uint8_t> data) {
  Packet p;
  if (!p.Parse(data)) return false;
  if (!p.v6() && ChecksumFold(ChecksumAdd(0, p.Data(), p.L4() - p.Data())) != 0xffff) return false;
  uint32_t sum = 0;
  if (p.v6() || p.Protocol() != kProtoICMP) {
    sum = ChecksumAdd(sum, p.Src(), p.AddrLen());
    sum = ChecksumAdd(sum, p.Dst(), p.AddrLen());
    sum += p.Protocol() + static_cast<uint32_t>(p.L4Len());
  }
  return ChecksumFold(ChecksumAdd(sum, p.L4(), p.L4Len())) == 0xffff;
}

// The answers to refused flows come from the flow's destination, verify,
// and say what they must.
TEST(TunPacketTest, RefusalsAnswerTheFlow) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    const IPBytes client = v6 ? V6(1) : V4(172, 19, 0, 1), server = v6 ? V6(9, 0x20) : V4(192, 0, 2, 9);
    auto syn = MakePacket(v6, kProtoTCP, client, server, 40000, 443);
    Store16(&syn[(v6 ? 40 : 20) + 6], 0x1234);  // sequence number 0x00001234
    Packet syn_view;
    ASSERT_TRUE(syn_view.Parse(syn));
    uint8_t out[kRefusalSize];
    std::span<uint8_t> reset(out, BuildTcpReset(syn_view, out));
    ASSERT_TRUE(ChecksumsVerify(reset));
    Packet r;
    ASSERT_TRUE(r.Parse(reset));
    EXPECT_EQ(r.SrcBytes(), server);
    EXPECT_EQ(r.DstBytes(), client);
    EXPECT_EQ(r.SrcPort(), 443);
    EXPECT_EQ(r.DstPort(), 40000);
    EXPECT_EQ(r.TcpFlags(), kTcpRst | kTcpAck);
    EXPECT_EQ(Load16(r.L4() + 10), 0x1235);  // acknowledges the SYN

    auto datagram = MakePacket(v6, kProtoUDP, client, server, 40000, 53);
    Packet d;
    ASSERT_TRUE(d.Parse(datagram));
    std::span<uint8_t> unreachable(out, BuildPortUnreachable(d, out));
    ASSERT_TRUE(ChecksumsVerify(unreachable));
    Packet u;
    ASSERT_TRUE(u.Parse(unreachable));
    EXPECT_EQ(u.Protocol(), v6 ? kProtoICMPv6 : kProtoICMP);
    EXPECT_EQ(u.L4()[0], v6 ? 1 : 3);
    EXPECT_EQ(u.L4()[1], v6 ? 4 : 3);
    EXPECT_EQ(u.SrcBytes(), server);
    // The quote starts with the refused datagram's own header.
    EXPECT_EQ(std::memcmp(u.L4() + 8, datagram.data(), v6 ? 40 : 20), 0);
  }
}

FlowKey Key(uint16_t sport, uint16_t dport = 80) {
  FlowKey key;
  key.src = V4(172, 19, 0, 1);
  key.dst = V4(192, 0, 2, 1);
  key.sport = sport;
  key.dport = dport;
  return key;
}

TEST(TunTcpNatTest, SlotsFollowTheConnection) {
  TcpNat nat;
  const auto now = TcpNat::Clock::now();
  // Only a SYN opens a slot; later packets of the flow find the same one.
  EXPECT_FALSE(nat.Lookup(Key(1000), false, now));
  auto slot = nat.Lookup(Key(1000), true, now);
  ASSERT_TRUE(slot);
  EXPECT_EQ(nat.Lookup(Key(1000), false, now), slot);
  auto other = nat.Lookup(Key(1001), true, now);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *slot);
  // Replies find the flow; the slot of another family does not.
  ASSERT_NE(nat.Reverse(*slot, false, now), nullptr);
  EXPECT_EQ(*nat.Reverse(*slot, false, now), Key(1000));
  EXPECT_EQ(nat.Reverse(*slot, true, now), nullptr);
  // A slot is accepted once.
  EXPECT_EQ(nat.Accept(*slot, false), Key(1000));
  EXPECT_FALSE(nat.Accept(*slot, false));
  EXPECT_FALSE(nat.Accept(1, false));
  // An ended relay keeps its slot for the closing packets, and gives it up
  // to a new SYN only after the linger.
  nat.Release(*slot);
  EXPECT_EQ(nat.Lookup(Key(1000), false, now + std::chrono::seconds(1)), slot);
  // A new SYN on the ended connection's addresses is a new connection: a
  // fresh slot, and the old one names nothing any more.
  {
    TcpNat renat;
    auto first = renat.Lookup(Key(1000), true, now);
    ASSERT_TRUE(first && renat.Accept(*first, false));
    EXPECT_EQ(renat.Lookup(Key(1000), true, now), first) << "a SYN resent while the relay runs";
    renat.Release(*first);
    auto second = renat.Lookup(Key(1000), true, now + std::chrono::seconds(1));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(renat.Reverse(*first, false, now), nullptr);
    EXPECT_EQ(renat.Accept(*second, false), Key(1000));
  }
  auto later = now + std::chrono::minutes(2);
  std::optional<uint16_t> reused;
  for (uint16_t port = 2000; port < 2000 + (65536 - TcpNat::kFirstSlot) && !reused; ++port) {
    auto s = nat.Lookup(Key(port), true, later);
    ASSERT_TRUE(s);
    if (*s == *slot) reused = s;
  }
  EXPECT_TRUE(reused);
  EXPECT_FALSE(nat.Lookup(Key(1000), false, later));
}

// A flow turned back to the machine itself reaches a service of its own,
// never our listener: even if it lands there, it is not reported.
// What pre-matching decided for a SYN's flow is taken once by its accept;
// a slot given to another flow does not carry it over.
TEST(TunTcpNatTest, PreMatchedFlowGoesWithItsSlot) {
  TcpNat nat;
  const auto now = TcpNat::Clock::now();
  auto slot = nat.Lookup(Key(1000), true, now);
  ASSERT_TRUE(slot);
  auto flow = std::make_shared<adapter::PreMatchedFlow>();
  std::weak_ptr<adapter::PreMatchedFlow> held = flow;
  nat.HoldPreMatched(*slot, std::move(flow));
  ASSERT_TRUE(nat.Accept(*slot, false));
  EXPECT_FALSE(held.expired());
  EXPECT_EQ(nat.TakePreMatched(*slot).get(), held.lock().get());
  EXPECT_FALSE(nat.TakePreMatched(*slot));
  EXPECT_TRUE(held.expired());

  // A flow never accepted lets go of its record when its slot is reused.
  auto stale = nat.Lookup(Key(1001), true, now);
  ASSERT_TRUE(stale);
  flow = std::make_shared<adapter::PreMatchedFlow>();
  held = flow;
  nat.HoldPreMatched(*stale, std::move(flow));
  const auto later = now + std::chrono::minutes(2);
  for (uint16_t port = 2000; port < 2000 + (65536 - TcpNat::kFirstSlot); ++port) {
    auto s = nat.Lookup(Key(port), true, later);
    ASSERT_TRUE(s);
    if (*s == *stale) break;
  }
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(nat.TakePreMatched(*stale));
}

TEST(TunTcpNatTest, LoopbackSlotIsNeverAccepted) {
  TcpNat nat;
  const auto now = TcpNat::Clock::now();
  auto slot = nat.Lookup(Key(1000), true, now, true);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(nat.Loopback(*slot));
  EXPECT_EQ(nat.Lookup(Key(1000), false, now), slot);
  EXPECT_FALSE(nat.Accept(*slot, false));
  auto plain = nat.Lookup(Key(1001), true, now);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(nat.Loopback(*plain));
}

// A relay whose end is never reported keeps its slot while packets pass,
// and loses it only after hours of silence. One whose packets the kernel
// turns around looks silent to the table: it keeps its slot until its
// relay ends.
TEST(TunTcpNatTest, SilentAcceptedSlotIsTakenBackLate) {
  for (bool offloaded : {false, true}) {
    TcpNat nat;
    const auto now = TcpNat::Clock::now();
    auto slot = nat.Lookup(Key(1000), true, now);
    ASSERT_TRUE(slot);
    ASSERT_TRUE(nat.Accept(*slot, false));
    if (offloaded) nat.Offload(*slot);
    // Every other slot is taken by new flows before the silent one is.
    uint16_t dport = 81;
    auto takes_slot = [&](TcpNat::Clock::time_point at) {
      ++dport;
      for (uint32_t i = 0; i < 65536 - TcpNat::kFirstSlot; ++i) {
        auto s = nat.Lookup(Key(static_cast<uint16_t>(i), dport), true, at);
        if (s && *s == *slot) return true;
      }
      return false;
    };
    EXPECT_FALSE(takes_slot(now + std::chrono::minutes(30))) << offloaded;
    EXPECT_EQ(takes_slot(now + std::chrono::hours(3)), !offloaded) << offloaded;
    if (!offloaded) continue;
    nat.Release(*slot);
    EXPECT_TRUE(takes_slot(now + std::chrono::hours(4))) << "an ended relay's slot is never reused";
  }
}

// With several packet queues each shard hands out slots of its own
// remainder only (the device steers replies by it), sees none of the other
// shards' flows, and runs out of slots alone.
TEST(TunTcpNatTest, ShardsKeepToTheirSlots) {
  for (uint32_t shards : {2u, 3u}) {
    TcpNat nat(shards);
    const auto now = TcpNat::Clock::now();
    for (uint32_t shard = 0; shard < shards; ++shard) {
      auto first = nat.Lookup(Key(1000), true, now, false, shard);
      ASSERT_TRUE(first);
      EXPECT_EQ(*first % shards, shard);
      EXPECT_GE(*first, TcpNat::kFirstSlot);
      EXPECT_TRUE(nat.Contains(Key(1000), shard));
    }
    // Shard 0 takes every slot it has; the last shard still opens flows,
    // and none of shard 0's slots left its remainder.
    const uint32_t own = (65536 - TcpNat::kFirstSlot + shards - 1) / shards;
    std::optional<uint16_t> last;
    for (uint32_t i = 1; i <= own; ++i) {
      auto s = nat.Lookup(Key(static_cast<uint16_t>(i), 81), true, now, false, 0);
      if (!s) break;
      EXPECT_EQ(*s % shards, 0u) << i;
      last = s;
    }
    EXPECT_FALSE(nat.Lookup(Key(1, 82), true, now, false, 0)) << "shard 0 went past its own slots";
    EXPECT_GE(*last, 65535 - shards);
    auto other = nat.Lookup(Key(1, 82), true, now, false, shards - 1);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other % shards, shards - 1);
    EXPECT_EQ(*nat.Reverse(*other, false, now), Key(1, 82));
  }
}

}  // namespace
}  // namespace quorlane::tun
