// The checks a rule record passes before a working rule is built, and the
// validity test behind "missing conditions".
#include "core/option/rule_check.h"

#include <gtest/gtest.h>

#include "core/experimental/deprecated/notes.h"
#include "tests/core/option/rule/section_test_util.h"

namespace quorlane::option {
namespace {

using testing::ListDocument;
using testing::ReadDocument;

// Reads one route rule and returns a copy, so the document can go out of scope. EXPECT is used
// because gtest's ASSERT macros can't be used in a function that returns a value; after a failed
// read the caller carries on with an empty Rule and the failure is already recorded.
Rule ReadRouteRule(std::string_view text) {
  auto read = ReadDocument(ListDocument("route", "rules", text));
  EXPECT_TRUE(read.ok()) << read.error().Text();
  return read.ok() ? read->route->rules.at(0) : Rule{};
}

// The counterpart for the dns section, with the same fallback to an empty rule after a failed
// read.
DNSRule FirstDNSRule(std::string_view text) {
  auto read = ReadDocument(ListDocument("dns", "rules", text));
  EXPECT_TRUE(read.ok()) << read.error().Text();
  return read.ok() ? read->dns->rules.at(0) : DNSRule{};
}

struct CheckCase {
  const char* name;
  const char* rule;
  // Whether the rule has to say where matches go: an outbound for a route rule, a server for a DNS
  // rule.
  bool check_target;
  const char* error;  // "" when the rule passes
};

TEST(RuleCheck, RouteRules) {
  // The removed keys are refused with check_target off as well, so those checks don't depend on
  // it. The old rule-set spelling is refused when rule_set is also given and passes alone.
  // Sub-rules need no outbound of their own but are still searched for removed keys; the position
  // in "sub rule[1]" counts from zero and so means the second one.
  const CheckCase cases[] = {
      {"outbound given", R"({"domain":"a","outbound":"p"})", true, ""},
      {"route without outbound, checked", R"({"domain":"a"})", true, "missing outbound field"},
      {"route without outbound, unchecked", R"({"domain":"a"})", false, ""},
      {"other actions need no outbound", R"({"action":"reject"})", true, ""},
      {"logical without sub-rules", R"({"type":"logical","mode":"and","rules":[],"outbound":"p"})", true,
       "missing conditions"},
      {"logical rule's own outbound is checked", R"({"type":"logical","mode":"and","rules":[{"port":1}]})", true,
       "missing outbound field"},
      {"sub-rules are not checked for an outbound",
       R"({"type":"logical","mode":"and","rules":[{"port":1}],"outbound":"p"})", true, ""},
      {"geosite", R"({"geosite":"cn","outbound":"p"})", false,
       "geosite database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"geoip", R"({"geoip":"cn","outbound":"p"})", false,
       "geoip database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"source_geoip", R"({"source_geoip":["cn"],"outbound":"p"})", false,
       "geoip database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"old rule-set spelling", R"({"rule_set":"geo","rule_set_ipcidr_match_source":true,"outbound":"p"})", false,
       "rule_set_ipcidr_match_source is deprecated in quorlane 1.10.0 and removed in quorlane 1.11.0"},
      {"old spelling without rule_set", R"({"rule_set_ipcidr_match_source":true,"outbound":"p"})", false, ""},
      {"removed key in a sub-rule",
       R"({"type":"logical","mode":"or","rules":[{"port":1},{"geosite":"cn"}],"outbound":"p"})", false,
       "sub rule[1]: geosite database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A passing check returns an empty error whose text is "", so one comparison serves rows that
    // pass and rows that fail.
    EXPECT_EQ(CheckRule(ReadRouteRule(c.rule), c.check_target).Text(), c.error);
  }
}

TEST(RuleCheck, DNSRules) {
  // The same checks as for route rules, with server in place of outbound. The target is demanded
  // for the route action, which is also what a rule without an action gets on reading; predefined
  // passes without one.
  const CheckCase cases[] = {
      {"server given", R"({"domain":"a","server":"local"})", true, ""},
      {"route without server, checked", R"({"domain":"a"})", true, "missing server field"},
      {"route without server, unchecked", R"({"domain":"a"})", false, ""},
      {"predefined needs no server", R"({"domain":"a","action":"predefined","rcode":"NXDOMAIN"})", true, ""},
      {"logical without sub-rules", R"({"type":"logical","mode":"or","rules":[],"server":"s"})", true,
       "missing conditions"},
      {"geosite", R"({"geosite":"cn","server":"s"})", true,
       "geosite database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"geoip", R"({"geoip":"cn","server":"s"})", true,
       "geoip database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"old rule-set spelling", R"({"rule_set":"geo","rule_set_ipcidr_match_source":true,"server":"s"})", true,
       "rule_set_ipcidr_match_source is deprecated in quorlane 1.10.0 and removed in quorlane 1.11.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckDNSRule(Context::Background(), FirstDNSRule(c.rule), c.check_target).Text(), c.error);
  }
}

TEST(RuleCheck, OutboundItemOfDNSRuleReportsItsNote) {
  auto notes = std::make_shared<testing::NoteCollector>();
  Context ctx = testing::SectionContext(notes);
  // An error converts to true when it is set, so EXPECT_FALSE means the rule passed. The outbound
  // item is still accepted and leaves a note with the collector in the context.
  EXPECT_FALSE(CheckDNSRule(ctx, FirstDNSRule(R"({"outbound":"direct","server":"s"})"), true));
  EXPECT_FALSE(CheckDNSRule(ctx, FirstDNSRule(R"({"domain":"a","server":"s"})"), true));
  // Exactly one name is expected, which covers both calls: the first rule reports its note and the
  // second, without an outbound item, adds none.
  EXPECT_EQ(notes->Names(), std::vector<std::string>{deprecated::kOutboundDNSRuleItem.name});
}

TEST(RuleCheck, RulesBuiltByCodeWithoutConditionsOrOfUnknownType) {
  Rule rule;
  rule.type = "default";  // no match key and no action
  // Inverting is not a condition in itself. The same rule read from a document is valid because
  // the reader stores "route" as its action; here the action stays empty, so nothing counts.
  rule.default_options.invert = true;
  EXPECT_FALSE(rule.IsValid());
  EXPECT_EQ(CheckRule(rule, false).Text(), "missing conditions");
  rule.type = "";  // counts as "default"
  EXPECT_EQ(CheckRule(rule, false).Text(), "missing conditions");
  rule.type = "regex";
  EXPECT_EQ(CheckRule(rule, false).Text(), "unknown rule type: regex");

  DNSRule dns;
  dns.type = "fancy";
  EXPECT_EQ(CheckDNSRule(Context::Background(), dns, false).Text(), "unknown rule type: fancy");
}

TEST(RuleCheck, HeadlessRules) {
  // A fresh headless rule has an empty type, and the missing conditions are reported instead of an
  // unknown type.
  HeadlessRule rule;
  EXPECT_EQ(CheckHeadlessRule(rule).Text(), "missing conditions");  // empty type counts as default
  rule.default_options.invert = true;
  EXPECT_EQ(CheckHeadlessRule(rule).Text(), "missing conditions");
  // A binary rule set may deliver a rule whose only condition is a matcher.
  int owner = 0;
  // Builds a pointer that is set but owns nothing: the shared_ptr shares ownership with an empty
  // one and merely holds the address of a local int, so nothing is deleted later. There is no
  // matcher at that address, so the test works as long as the check looks at whether the pointer
  // is set and doesn't follow it.
  rule.default_options.DomainMatcher =
      std::shared_ptr<qlk::DomainMatcher>(std::shared_ptr<void>(), reinterpret_cast<qlk::DomainMatcher*>(&owner));
  EXPECT_FALSE(CheckHeadlessRule(rule));
  // Cleared so that the AdGuard entry on the next line is the one condition left to make the rule
  // pass.
  rule.default_options.DomainMatcher.reset();
  rule.default_options.AdGuardDomain = {"||example.com^"};
  EXPECT_FALSE(CheckHeadlessRule(rule));

  HeadlessRule logical;
  logical.type = "logical";
  logical.logical_options.mode = "and";
  EXPECT_EQ(CheckHeadlessRule(logical).Text(), "missing conditions");
  // This sub-rule still carries its AdGuard entry and is valid, so the failure that follows comes
  // from the empty one added after it.
  logical.logical_options.rules.push_back(rule);
  logical.logical_options.rules.push_back(HeadlessRule{});
  EXPECT_EQ(CheckHeadlessRule(logical).Text(), "missing conditions");
  // With the empty sub-rule gone the logical rule passes, which shows that one sub-rule without
  // conditions is enough to refuse the whole.
  logical.logical_options.rules.pop_back();
  EXPECT_FALSE(CheckHeadlessRule(logical));
  logical.type = "other";
  EXPECT_EQ(CheckHeadlessRule(logical).Text(), "unknown rule type: other");
}

TEST(DirectAction, DescriptionsInFixedOrder) {
  // Keys given in reverse; the descriptions follow the fixed order.
  Rule rule = ReadRouteRule(R"({"action":"direct","fallback_delay":"300ms","domain_strategy":"ipv4_only",
      "udp_fragment":false,"tcp_multi_path":true,"tcp_fast_open":true,"connect_timeout":"5s","reuse_addr":true,
      "routing_mark":255,"inet6_bind_address":"::1","inet4_bind_address":"10.0.0.2","bind_interface":"eth0",
      "netns":"x","tcp_keep_alive":"10s"})");
  // Switches that are true appear as a bare name, while udp_fragment shows its value because false
  // was given explicitly. The mark 255 is printed in hexadecimal as 0xff. The netns and
  // tcp_keep_alive keys are set in the document but get no description, so the list has eleven
  // entries and not thirteen.
  const std::vector<std::string> expected = {
      "bind_interface=eth0", "inet4_bind_address=10.0.0.2", "inet6_bind_address=::1", "routing_mark=0xff",
      "reuse_addr",          "connect_timeout=5s",          "tcp_fast_open",          "tcp_multi_path",
      "udp_fragment=false",  "domain_strategy=ipv4_only",   "fallback_delay=300ms",
  };
  EXPECT_EQ(rule.default_options.direct_options.Descriptions(), expected);

  // Options that are not set add no entry, and the two that remain keep their fixed order.
  Rule two = ReadRouteRule(R"({"action":"direct","bind_interface":"eth0","tcp_fast_open":true})");
  EXPECT_EQ(two.default_options.direct_options.Descriptions(),
            (std::vector<std::string>{"bind_interface=eth0", "tcp_fast_open"}));
}

TEST(DirectAction, DescriptionText) {
  // At most two items are spelled out. A third or later one is replaced by a single "...", so
  // three and four items give the same text, and an empty list gives no parentheses.
  const struct {
    std::vector<std::string> items;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{"a"}, "(a)"},
      {{"a", "b"}, "(a,b)"},
      {{"a", "b", "c"}, "(a,b,...)"},
      {{"a", "b", "c", "d"}, "(a,b,...)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeDirectAction(c.items), c.text);
}

}  // namespace
}  // namespace quorlane::option
