// Fragments of relayed datagrams: how many a payload takes, and their
// reassembly in any order with stale and duplicate fragments about.
#include <gtest/gtest.h>

#include <string>

#include "core/transport/quic/fragments.h"

namespace quorlane::quic {
namespace {

TEST(QuicFragments, FragmentCounts) {
  EXPECT_EQ(FragmentCount(1000, 20, 1200), 1u);
  EXPECT_EQ(FragmentCount(1180, 20, 1200), 1u);
  EXPECT_EQ(FragmentCount(1181, 20, 1200), 2u);
  EXPECT_EQ(FragmentCount(0, 20, 1200), 1u);
  EXPECT_EQ(FragmentCount(10, 20, 20), 0u);          // no room for payload
  EXPECT_EQ(FragmentCount(256 * 100, 20, 120), 0u);  // more than 255 fragments
}

Fragment Part(uint16_t packet, uint8_t id, uint8_t count, const std::string& data) {
  return {packet, id, count, std::as_bytes(std::span(data))};
}

std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(QuicFragments, DefraggerJoinsInAnyOrderAndDropsIncompletePackets) {
  Defragger d;
  bool complete = false;
  std::string a = "AAA", b = "BB", c = "C";
  // Out of order, with a duplicate.
  EXPECT_TRUE(d.Feed(Part(7, 2, 3, c), complete).empty());
  EXPECT_FALSE(complete);
  d.Feed(Part(7, 0, 3, a), complete);
  d.Feed(Part(7, 0, 3, a), complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(Text(d.Feed(Part(7, 1, 3, b), complete)), "AAABBC");
  EXPECT_TRUE(complete);
  // Packet 8 loses a fragment; packet 9 begins and completes alone.
  d.Feed(Part(8, 0, 2, a), complete);
  d.Feed(Part(9, 1, 2, c), complete);
  EXPECT_FALSE(complete);
  EXPECT_EQ(Text(d.Feed(Part(9, 0, 2, b), complete)), "BBC");
  // The stale fragment of 8 starts over rather than completing 9 again.
  d.Feed(Part(8, 1, 2, c), complete);
  EXPECT_FALSE(complete);
  // Unfragmented packets pass straight through.
  EXPECT_EQ(Text(d.Feed(Part(3, 0, 1, b), complete)), "BB");
  EXPECT_TRUE(complete);
}

}  // namespace
}  // namespace quorlane::quic
