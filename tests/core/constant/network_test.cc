/*
 * Checks that three enumerations and their names convert both ways, and which values and texts
 * fall outside them. The tests cast raw numbers to the enumeration types, so renumbering a
 * constant fails here even if its name is kept. Values without a name print as their number for
 * interface types and strategies but as empty text for networks, and an unknown name reads as no
 * value.
 */
#include "core/constant/network.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::constant {
namespace {

struct Named {
  uint8_t value;
  const char* name;
};

TEST(InterfaceType, NamesBothWays) {
  for (const Named& c : {Named{0, "wifi"}, Named{1, "cellular"}, Named{2, "ethernet"}, Named{3, "other"}}) {
    auto type = static_cast<InterfaceType>(c.value);
    EXPECT_EQ(InterfaceTypeName(type), c.name);
    EXPECT_EQ(InterfaceTypeFromName(c.name), type) << c.name;
  }
  EXPECT_EQ(String(InterfaceType::kOther), "other");
}

TEST(NetworkStrategy, NamesBothWays) {
  for (const Named& c : {Named{0, "default"}, Named{1, "fallback"}, Named{2, "hybrid"}}) {
    auto strategy = static_cast<NetworkStrategy>(c.value);
    EXPECT_EQ(NetworkStrategyName(strategy), c.name);
    EXPECT_EQ(NetworkStrategyFromName(c.name), strategy) << c.name;
  }
  EXPECT_EQ(String(NetworkStrategy::kHybrid), "hybrid");
}

// A flow's network: the three names both ways; no name reads as none, and
// a set built from a list keeps only the names of networks.
TEST(Network, NamesAndSets) {
  for (const Named& c : {Named{1, "tcp"}, Named{2, "udp"}, Named{3, "icmp"}}) {
    auto network = static_cast<Network>(c.value);
    EXPECT_EQ(NetworkName(network), c.name);
    EXPECT_EQ(NetworkFromName(c.name), network) << c.name;
  }
  EXPECT_EQ(NetworkName(Network::kNone), "");
  EXPECT_EQ(NetworkName(static_cast<Network>(9)), "");
  for (const char* name : {"", "TCP", "tcp4", "udp6", " udp"})
    EXPECT_EQ(NetworkFromName(name), std::nullopt) << '"' << name << '"';

  // Two of the four entries name a network; the unknown and the empty one are dropped without an
  // error, and the empty one does not bring in kNone.
  const std::vector<std::string> names = {"udp", "bogus", "", "icmp"};
  const NetworkSet set = NetworkSet::FromNames(names);
  EXPECT_TRUE(set.Contains(Network::kUDP));
  EXPECT_TRUE(set.Contains(Network::kICMP));
  EXPECT_FALSE(set.Contains(Network::kTCP));
  EXPECT_FALSE(set.Contains(Network::kNone));
  EXPECT_TRUE(NetworkSet().IsEmpty());
  EXPECT_EQ(set, (NetworkSet{Network::kICMP, Network::kUDP}));
}

// 4 and 3 are the first values past the named ones, and 255 is the largest a uint8_t holds.
TEST(InterfaceTypeAndNetworkStrategy, ValuesWithoutNamePrintAsNumbers) {
  EXPECT_EQ(InterfaceTypeName(static_cast<InterfaceType>(4)), "4");
  EXPECT_EQ(InterfaceTypeName(static_cast<InterfaceType>(255)), "255");
  EXPECT_EQ(NetworkStrategyName(static_cast<NetworkStrategy>(3)), "3");
  EXPECT_EQ(NetworkStrategyName(static_cast<NetworkStrategy>(7)), "7");
}

// The number that a nameless value prints as does not read back, and a name of the other
// enumeration, hybrid or wifi here, is refused too.
TEST(InterfaceTypeAndNetworkStrategy, OtherNamesAreRefused) {
  // Exact text only: no case folding, no numbers, no padding.
  for (const char* name : {"", "WiFi", "wifi ", "0", "4", "ethernet\n", "hybrid"}) {
    EXPECT_EQ(InterfaceTypeFromName(name), std::nullopt) << '"' << name << '"';
  }
  for (const char* name : {"", "Default", "0", "2", "wifi"}) {
    EXPECT_EQ(NetworkStrategyFromName(name), std::nullopt) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace quorlane::constant
