/*
 * Checks the rules a list of gateways must meet, the address helpers beside them, and how a
 * selection is looked up in the list. ValidateGateways reports one error for the whole list, and
 * an empty text means the list was accepted. The cases start from a valid gateway made by Gw and
 * mostly change one thing, so the expected message points at a single rule.
 */
#include "helper/gateway.h"

#include <gtest/gtest.h>

#include "helper/netaddr.h"

namespace corvane {
namespace {

// The defaults pass validation; sni, line and outbound_patch stay untouched and are set by the
// tests that need them.
GatewaySpec Gw(std::string tag, std::string address = "gw.example.com", uint32_t port = 443) {
  GatewaySpec g;
  g.tag = std::move(tag);
  g.address = std::move(address);
  g.port = port;
  return g;
}

// A gateway is named by its position while its tag is in doubt ("gateway 0: invalid tag") and by
// its tag once that has passed ("gateway a: port 0 out of range").
TEST(GatewayValidationTest, OneGatewayAtATime) {
  struct Case {
    std::string what;
    GatewaySpec g;
    std::string error;
  };
  // Changes a valid gateway through a callback, for the fields Gw has no parameter for.
  auto with = [](auto change) {
    GatewaySpec g = Gw("de-1");
    change(g);
    return g;
  };
  // The limits are tried on both sides: tags of 64 and 65 characters, ports 0, 65535 and 65536.
  // Texts holding a NUL are built with an explicit length (9 + 1 + 4 = 14), because std::string
  // would otherwise stop at the NUL and the case would test a plain address. A tag of over a
  // million characters is cut to 256 in the message.
  std::vector<Case> cases = {
      {"plain", Gw("de-1"), ""},
      {"64-char tag", Gw(std::string(64, 'a')), ""},
      {"65-char tag", Gw(std::string(65, 'a')), "gateway 0: invalid tag \"" + std::string(65, 'a') + "\""},
      {"empty tag", Gw(""), "gateway 0: invalid tag \"\""},
      {"tag starts with -", Gw("-a"), "gateway 0: invalid tag \"-a\""},
      {"tag starts with .", Gw(".a"), "gateway 0: invalid tag \".a\""},
      {"tag with blank", Gw("a b"), "gateway 0: invalid tag \"a b\""},
      {"tag with symbols", Gw("9a._-Z"), ""},
      {"non-ASCII tag", Gw("caf\xc3\xa9"), "gateway 0: invalid tag \"caf\xc3\xa9\""},
      {"port 0", Gw("a", "1.2.3.4", 0), "gateway a: port 0 out of range"},
      {"port 65535", Gw("a", "1.2.3.4", 65535), ""},
      {"port 65536", Gw("a", "1.2.3.4", 65536), "gateway a: port 65536 out of range"},
      {"empty address", Gw("a", ""), "gateway a: empty address"},
      {"IPv6", Gw("a", "2001:db8::1"), ""},
      {"IPv4-mapped", Gw("a", "::ffff:1.2.3.4"), ""},
      // The system's address parser stops at a NUL; the whole text counts.
      {"NUL in IPv4", Gw("a", std::string("127.0.0.1\0evil", 14)),
       "gateway a: \"127.0.0.1\\x00evil\" is neither an IP nor a hostname"},
      {"NUL in IPv6", Gw("a", std::string("::1\0", 4)), "gateway a: \"::1\\x00\" is neither an IP nor a hostname"},
      {"huge tag is cut", Gw(std::string(1 << 20, 'a') + "!"),
       "gateway 0: invalid tag \"" + std::string(256, 'a') + "...\""},
      {"bracketed IPv6", Gw("a", "[2001:db8::1]"), "gateway a: \"[2001:db8::1]\" is neither an IP nor a hostname"},
      {"zone", Gw("a", "fe80::1%eth0"), "gateway a: \"fe80::1%eth0\" is neither an IP nor a hostname"},
      {"two points", Gw("a", "gw..example"), "gateway a: \"gw..example\" is neither an IP nor a hostname"},
      {"punycode", Gw("a", "xn--80ak6aa92e.com"), ""},
      {"unicode name", Gw("a", "\xd0\xbf\xd1\x80.com"),
       "gateway a: \"\xd0\xbf\xd1\x80.com\" is neither an IP nor a hostname"},
      {"trailing point", Gw("a", "gw.example."), "gateway a: \"gw.example.\" is neither an IP nor a hostname"},
      {"sni ok", with([](GatewaySpec& g) { g.sni = "cdn.example.net"; }), ""},
      {"sni bad", with([](GatewaySpec& g) { g.sni = "cdn example"; }), "gateway de-1: invalid sni \"cdn example\""},
      {"line ok", with([](GatewaySpec& g) { g.line = "Germany.1"; }), ""},
      {"line bad", with([](GatewaySpec& g) { g.line = "Germany 1"; }), "gateway de-1: invalid line \"Germany 1\""},
      {"patch bad", with([](GatewaySpec& g) { g.outbound_patch = "{\"tag\":\"x\"}"; }),
       "gateway de-1: outbound patch may not set tag"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateGateways({c.g}).Text(), c.error) << c.what;
}

// Tags and lines share one set of names, since a selection may give either: a line equal to any
// tag is refused, even the gateway's own. Gateways without a line do not clash with each other. In
// the last case port, address and tag are all wrong, and the port is what gets reported.
TEST(GatewayValidationTest, ListRules) {
  auto lined = [](std::string tag, std::string line) {
    GatewaySpec g = Gw(std::move(tag));
    g.line = std::move(line);
    return g;
  };
  struct Case {
    std::string what;
    std::vector<GatewaySpec> list;
    std::string error;
  } cases[] = {
      {"empty", {}, "no gateways given"},
      {"duplicate tag", {Gw("a"), Gw("b"), Gw("a")}, "duplicate gateway tag \"a\""},
      {"error position", {Gw("a"), Gw("b c")}, "gateway 1: invalid tag \"b c\""},
      {"same line", {lined("a", "L"), lined("b", "L")}, "two gateways for line \"L\""},
      {"line equals a tag", {Gw("a"), lined("b", "a")}, "line \"a\" is also a gateway tag"},
      {"line equals own tag", {lined("a", "a")}, "line \"a\" is also a gateway tag"},
      {"distinct lines", {lined("a", "L1"), lined("b", "L2"), Gw("c")}, ""},
      {"first check wins", {Gw("a", "", 0), Gw("a")}, "gateway a: port 0 out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateGateways(c.list).Text(), c.error) << c.what;
}

TEST(GatewayValidationTest, HostnameAndPrefixRules) {
  EXPECT_TRUE(IsHostname(std::string(63, 'a') + ".b"));
  EXPECT_FALSE(IsHostname(std::string(64, 'a') + ".b"));
  // Builds a name of exactly 253 characters from one-letter labels: the loop stops at 254, and the
  // cut to the odd length 253 leaves an 'a' at the end.
  std::string long_name;
  while (long_name.size() < 253) long_name += "a.";
  long_name.resize(253);
  if (long_name.back() == '.') long_name.back() = 'a';
  EXPECT_TRUE(IsHostname(long_name));
  // The last label becomes "aa", which is fine in itself, so only the total of 254 can refuse it.
  EXPECT_FALSE(IsHostname(long_name + "a"));
  // Hyphens at the edges of a label and labels of digits alone are accepted; an underscore is not.
  EXPECT_TRUE(IsHostname("-a-.123"));
  EXPECT_FALSE(IsHostname("a_b"));

  // Address bits beyond the prefix length may be set; the text need not be the network's own
  // address.
  EXPECT_TRUE(IsIpPrefix("10.1.2.3/8"));
  EXPECT_TRUE(IsIpPrefix("2001:db8::/32"));
  EXPECT_TRUE(IsIpPrefix("::/0"));
  EXPECT_FALSE(IsIpPrefix("10.0.0.0/33"));
  EXPECT_FALSE(IsIpPrefix("10.0.0.0"));
  EXPECT_FALSE(IsIpPrefix("10.0.0.0/"));
  // Leading zeros are refused in the length and, on the next line, in the address.
  EXPECT_FALSE(IsIpPrefix("10.0.0.0/08"));
  EXPECT_FALSE(IsIpPrefix("010.0.0.0/8"));
  EXPECT_FALSE(IsIpPrefix("2001:db8::/129"));
  // An IPv4-mapped address is unwrapped first, so it gets /32 and not /128. Other IPv6 text comes
  // back in lower case with its zeros compressed, and a hostname gives no range.
  EXPECT_EQ(SingleAddressRange("::ffff:1.2.3.4"), "1.2.3.4/32");
  EXPECT_EQ(SingleAddressRange("2001:DB8:0::1"), "2001:db8::1/128");
  EXPECT_EQ(SingleAddressRange("api.example"), std::nullopt);
}

// A gateway that has a line is still found by its tag: "L" and "b" both give index 1.
TEST(GatewayValidationTest, SelectionMatchesLineThenTag) {
  GatewaySpec a = Gw("a"), b = Gw("b");
  b.line = "L";
  std::vector<GatewaySpec> list = {a, b};
  EXPECT_EQ(FindSelected(list, "L"), 1);
  EXPECT_EQ(FindSelected(list, "b"), 1);
  EXPECT_EQ(FindSelected(list, "a"), 0);
  EXPECT_EQ(FindSelected(list, "zzz"), -1);
  // `a` has no line set, and an empty selection must not match it on that account.
  EXPECT_EQ(FindSelected(list, ""), -1);
}

}  // namespace
}  // namespace corvane
