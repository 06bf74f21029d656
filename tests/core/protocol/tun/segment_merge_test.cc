/*
 * Checks how SegmentMerger joins consecutive TCP segments of one connection into a single packet
 * with an offload header. Segments are built by hand, parsed into a Packet and offered to Add,
 * which answers whether the segment was taken; Take then hands out the held packet and leaves the
 * merger empty. One test follows a run that joins, down to lengths and checksums, and the other
 * the segments that must be turned away.
 */
#include "core/protocol/tun/segment_merge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/core/protocol/tun/test_packets.h"

namespace quorlane::tun {
namespace {

using test_packets::MakePacket;
using test_packets::V4;
using test_packets::V6;

// The test packets carry 24 bytes of payload.
constexpr uint32_t kPayload = 24;

// `trim` cuts payload bytes off the end. Checksums are not recomputed after the edits, so these
// segments suit only code that does not verify them on input.
std::vector<uint8_t> Segment(bool v6, uint32_t seq, uint8_t flags = kTcpAck, uint16_t sport = 80, size_t trim = 0) {
  auto p = MakePacket(v6, kProtoTCP, v6 ? V6(1) : V4(10, 0, 0, 1), v6 ? V6(2) : V4(10, 0, 0, 2), sport, 4000, false,
                      false, flags);
  p.resize(p.size() - trim);
  // IPv6 counts only what follows its 40-byte header, IPv4 the whole packet: a full segment gives
  // 44 and 64, one trimmed by 10 gives 34 and 54.
  if (v6)
    Store16(&p[4], static_cast<uint16_t>(p.size() - 40));
  else
    Store16(&p[2], static_cast<uint16_t>(p.size()));
  uint8_t* tcp = &p[v6 ? 40 : 20];
  tcp[4] = static_cast<uint8_t>(seq >> 24), tcp[5] = static_cast<uint8_t>(seq >> 16);
  tcp[6] = static_cast<uint8_t>(seq >> 8), tcp[7] = static_cast<uint8_t>(seq);
  return p;
}

// The offload header's numbers are in the host's byte order, unlike the packet's own fields, which
// go through Load16.
uint16_t Host16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

TEST(TunSegmentMergerTest, JoinsAConnectionsRunOfSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    SegmentMerger merger;
    // The sequence numbers are 1000, 1024 and 1048, each starting where the payload before it
    // ends. The last segment may be shorter, here 14 bytes.
    std::vector<std::vector<uint8_t>> segments = {Segment(v6, 1000), Segment(v6, 1000 + kPayload),
                                                  Segment(v6, 1000 + 2 * kPayload, kTcpAck | 0x08, 80, 10)};
    for (auto& s : segments) {
      Packet p;
      ASSERT_TRUE(p.Parse(s));
      ASSERT_TRUE(merger.Add(p));
    }
    auto held = merger.Take();
    EXPECT_TRUE(merger.Empty());
    const size_t l3 = v6 ? 40 : 20;
    ASSERT_EQ(held.packet.size(), l3 + 20 + 3 * kPayload - 10);
    // The offload header: checksum left to finish, TCP segmentation at the
    // first segment's size, headers' length, where the checksum lies.
    EXPECT_EQ(held.header[0], 1);
    EXPECT_EQ(held.header[1], v6 ? 4 : 1);
    EXPECT_EQ(Host16(&held.header[2]), l3 + 20);
    EXPECT_EQ(Host16(&held.header[4]), kPayload);
    EXPECT_EQ(Host16(&held.header[6]), l3);
    EXPECT_EQ(Host16(&held.header[8]), 16);
    std::vector<uint8_t> joined(held.packet.begin(), held.packet.end());
    Packet p;
    ASSERT_TRUE(p.Parse(joined)) << "the lengths were not updated";
    EXPECT_EQ(p.Len(), joined.size());
    // Summed together with its own checksum field, an intact header folds to 0xffff.
    if (!v6) EXPECT_EQ(ChecksumFold(ChecksumAdd(0, joined.data(), 20)), 0xffff) << "IPv4 header checksum";
    EXPECT_EQ(p.TcpFlags(), kTcpAck | 0x08) << "the last segment's push";
    // The payloads in order, and a checksum that, finished over the whole,
    // verifies.
    for (int i = 0; i < 3; ++i) {
      const size_t n = i == 2 ? kPayload - 10 : kPayload;
      EXPECT_EQ(std::memcmp(p.L4() + 20 + i * kPayload, &segments[i][l3 + 20], n), 0) << i;
    }
    // The field already holds the sum over the pseudo-header, so finishing it adds only the TCP
    // bytes, the field included. The check after it starts from zero and adds the addresses,
    // protocol and length itself. The old value is kept for the failure message.
    const uint16_t partial = Load16(p.L4() + 16);
    Store16(p.L4() + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, p.L4(), p.L4Len()))));
    uint32_t sum = ChecksumAdd(0, p.Src(), p.AddrLen());
    sum = ChecksumAdd(sum, p.Dst(), p.AddrLen());
    sum += kProtoTCP + static_cast<uint32_t>(p.L4Len());
    EXPECT_EQ(ChecksumFold(ChecksumAdd(sum, p.L4(), p.L4Len())), 0xffff) << "partial " << partial;
  }
}

TEST(TunSegmentMergerTest, HoldsOnlyContinuations) {
  struct Case {
    const char* name;
    std::vector<uint8_t> next;
  };
  // After the held segment at 1000 the only number that continues it is 1024. The rows from the
  // third on carry that number, so each is refused for its one other difference.
  const Case cases[] = {
      {"a gap in the sequence", Segment(false, 1000 + 2 * kPayload)},
      {"a resent segment", Segment(false, 1000)},
      {"another connection", Segment(false, 1000 + kPayload, kTcpAck, 81)},
      {"a FIN", Segment(false, 1000 + kPayload, kTcpAck | kTcpFin)},
      {"a reset", Segment(false, 1000 + kPayload, kTcpAck | kTcpRst)},
      {"the other family", Segment(true, 1000 + kPayload)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentMerger merger;
    auto first = Segment(false, 1000);
    Packet p;
    ASSERT_TRUE(p.Parse(first));
    ASSERT_TRUE(merger.Add(p));
    auto next = c.next;
    Packet q;
    ASSERT_TRUE(q.Parse(next));
    EXPECT_FALSE(merger.Add(q));
    // The held one stays as it was: one segment alone, unchanged.
    auto held = merger.Take();
    // A segment that found no partner comes out byte for byte, and the 0 asks for no segmentation.
    EXPECT_EQ(std::vector<uint8_t>(held.packet.begin(), held.packet.end()), first);
    EXPECT_EQ(held.header[1], 0);
  }
  // Nothing after a short segment, nothing larger than the first, and no
  // segment that carries no data or opens a connection.
  SegmentMerger merger;
  // Its 20 bytes end at 1020, exactly where `after` begins, so the sequence gives no reason to
  // refuse the latter.
  auto shorter = Segment(false, 1000, kTcpAck, 80, 4);
  auto after = Segment(false, 1000 + kPayload - 4);
  auto empty = Segment(false, 1000, kTcpAck, 80, kPayload);
  auto syn = Segment(false, 1000, kTcpSyn);
  Packet a, b, e, s;
  ASSERT_TRUE(a.Parse(shorter) && b.Parse(after) && e.Parse(empty) && s.Parse(syn));
  // Both are offered while the merger is empty, so no held segment can be the cause; that
  // `shorter` is then accepted shows they left nothing behind.
  EXPECT_FALSE(merger.Add(e));
  EXPECT_FALSE(merger.Add(s));
  ASSERT_TRUE(merger.Add(a));
  EXPECT_FALSE(merger.Add(b));
}

}  // namespace
}  // namespace quorlane::tun
