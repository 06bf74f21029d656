/*
 * Table-driven checks of the TUN helpers: choosing a free interface name, taking prefixes out of
 * other prefixes, and stepping to the next address inside a prefix. P builds a prefix from text
 * and Texts turns prefixes back into text, so the tables and the failure messages stay readable.
 */
#include "platform/tun.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

// make_address throws on malformed text, so a typing error in a table fails the test at once.
TunPrefix P(const char* addr, int bits) { return {boost::asio::ip::make_address(addr), bits}; }

std::vector<std::string> Texts(const std::vector<TunPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.addr.to_string() + "/" + std::to_string(p.bits));
  return out;
}

TEST(TunNameTest, NextFreeName) {
  EXPECT_EQ(NextTunName({}), "tun0");
  // The number after the highest one in use is taken: 3 gives tun4, and the gap at 1 and 2 is not
  // filled.
  EXPECT_EQ(NextTunName({"lo", "tun0", "tun3", "eth0"}), "tun4");
  // Names whose rest is no 16-bit decimal are ignored.
  EXPECT_EQ(NextTunName({"tun", "tunx", "tun1a", "tun40000", "tun-1", "tun2"}), "tun3");
}

TEST(TunRoutesTest, ExcludeLeavesTheRest) {
  struct Case {
    std::vector<TunPrefix> from, exclude;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{P("0.0.0.0", 0)}, {}, {"0.0.0.0/0"}},
      {{P("0.0.0.0", 0)},
       {P("192.168.0.0", 16)},
       // One prefix per bit down to the hole.
       {"0.0.0.0/1", "128.0.0.0/2", "224.0.0.0/3", "208.0.0.0/4", "200.0.0.0/5", "196.0.0.0/6", "194.0.0.0/7",
        "193.0.0.0/8", "192.0.0.0/9", "192.192.0.0/10", "192.128.0.0/11", "192.176.0.0/12", "192.160.0.0/13",
        "192.172.0.0/14", "192.170.0.0/15", "192.169.0.0/16"}},
      {{P("10.0.0.0", 8)}, {P("10.0.0.0", 8)}, {}},
      {{P("10.0.0.0", 24)}, {P("10.0.0.0", 8)}, {}},
      {{P("10.0.0.0", 24)}, {P("11.0.0.0", 8)}, {"10.0.0.0/24"}},
      {{P("10.0.0.0", 30)}, {P("10.0.0.1", 32)}, {"10.0.0.2/31", "10.0.0.0/32"}},
      {{P("::", 0)}, {P("8000::", 1)}, {"::/1"}},
  };
  for (const auto& c : cases) {
    auto got = ExcludePrefixes(c.from, c.exclude);
    ASSERT_TRUE(got) << got.error().Text();
    auto texts = Texts(*got);
    // Both sides are sorted as text, so the order in which the prefixes come back is not part of
    // the check.
    std::sort(texts.begin(), texts.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(texts, want);
  }
  // Taking an IPv6 prefix out of an IPv4 one is an error, not an exclusion without effect.
  EXPECT_FALSE(ExcludePrefixes({P("0.0.0.0", 0)}, {P("::", 0)}));
}

TEST(TunPrefixTest, NextAddressWithinThePrefix) {
  struct Case {
    TunPrefix prefix;
    const char* want;  // empty: none
  };
  const Case cases[] = {
      {P("10.7.0.1", 30), "10.7.0.2"},
      {P("10.7.0.2", 30), "10.7.0.3"},
      {P("10.7.0.3", 30), ""},  // the next address is in the next prefix
      {P("10.7.0.1", 32), ""},
      {P("255.255.255.255", 0), ""},
      {P("fd00:7::1", 126), "fd00:7::2"},
      {P("fd00:7::ff", 120), ""},
  };
  for (const auto& c : cases) {
    auto got = NextInPrefix(c.prefix);
    EXPECT_EQ(got ? got->to_string() : "", c.want) << Texts({c.prefix})[0];
  }
}

}  // namespace
}  // namespace corvane::platform
