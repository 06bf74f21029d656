/*
 * Builds range sets from first and last addresses and compares the prefixes they give back, as
 * text, with an exact list. Order and count matter as much as coverage, so a correct but longer
 * split fails too.
 */
#include "core/common/network/ip_range_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::network {
namespace {

std::vector<std::string> PrefixTexts(const IPRangeSet& set) {
  std::vector<std::string> out;
  for (const auto& [addr, bits] : set.Prefixes()) out.push_back(addr.to_string() + "/" + std::to_string(bits));
  return out;
}

TEST(IPRangeSetTest, PrefixesCoverExactlyTheRanges) {
  using boost::asio::ip::make_address;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> ranges;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one prefix", {{"10.0.0.0", "10.255.255.255"}}, {"10.0.0.0/8"}},
      {"unaligned ends", {{"10.0.0.1", "10.0.0.6"}}, {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"whole IPv4 space", {{"0.0.0.0", "255.255.255.255"}}, {"0.0.0.0/0"}},
      {"up to the last address", {{"255.255.255.254", "255.255.255.255"}}, {"255.255.255.254/31"}},
      {"whole IPv6 space", {{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}, {"::/0"}},
      {"IPv6 across the 64-bit halves",
       {{"::ffff:ffff:ffff:ffff", "0:0:0:1::"}},
       {"::ffff:ffff:ffff:ffff/128", "0:0:0:1::/128"}},
      {"merged neighbours, families apart",
       {{"fd00::", "fd00::ff"}, {"192.168.1.0", "192.168.1.255"}, {"192.168.0.0", "192.168.0.255"}},
       {"192.168.0.0/23", "fd00::/120"}},
  };
  for (const auto& c : cases) {
    IPRangeSet set;
    for (const auto& [from, to] : c.ranges) set.AddRange(make_address(from), make_address(to));
    // Build runs once all ranges are in and before Prefixes is read.
    set.Build();
    EXPECT_EQ(PrefixTexts(set), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::network
