// Route rules and their actions read from and written back to a document.
#include <gtest/gtest.h>

#include "core/option/rule_codec.h"
#include "tests/core/option/rule/section_test_util.h"

namespace quorlane::option {
namespace {

using testing::ListDocument;
using testing::ReadDocument;
using testing::WrittenItem;

// Places one rule in the route section's list and reads the whole document, so a rule goes through
// the same path as in a full configuration. On success it is found at route->rules.at(0).
Result<Options> ReadRule(std::string_view rule) { return ReadDocument(ListDocument("route", "rules", rule)); }

// The name is passed to SCOPED_TRACE, so a failure inside the loop says which row it came from.
struct RoundTripCase {
  const char* name;
  const char* rule;
  const char* written;  // the rule written back
};

TEST(RouteRule, ReadsAndWritesBack) {
  // The written text is a normal form, not a copy. The stored type "default" and action "route"
  // are left out, a one-element list becomes a bare value, keys follow declaration order, and
  // "90s" turns into "1m30s". A reject method of "default" is dropped, but a rewrite_ttl of 0 is
  // kept because it was given.
  const RoundTripCase cases[] = {
      {"outbound only", R"({"outbound":"proxy"})", R"({"outbound":"proxy"})"},
      {"one-element list written bare", R"({"domain":["a.com"],"port":[443],"outbound":"p"})",
       R"({"domain":"a.com","port":443,"outbound":"p"})"},
      {"match keys in declaration order", R"({"rule_set":"geo","inbound":"in","ip_version":6,"outbound":"p"})",
       R"({"inbound":"in","ip_version":6,"rule_set":"geo","outbound":"p"})"},
      {"route options with route", R"({"outbound":"p","override_port":53,"udp_timeout":"90s"})",
       R"({"outbound":"p","override_port":53,"udp_timeout":"1m30s"})"},
      {"bypass", R"({"action":"bypass","outbound":"p"})", R"({"action":"bypass","outbound":"p"})"},
      {"route-options ignores unknown keys", R"({"action":"route-options","override_port":80,"misspelt":1})",
       R"({"action":"route-options","override_port":80})"},
      {"reject drop", R"({"action":"reject","method":"drop"})", R"({"action":"reject","method":"drop"})"},
      {"reject default method left out", R"({"action":"reject","method":"default"})", R"({"action":"reject"})"},
      {"reject ignores unknown keys", R"({"action":"reject","bogus":true})", R"({"action":"reject"})"},
      {"hijack-dns", R"({"protocol":"dns","action":"hijack-dns"})", R"({"protocol":"dns","action":"hijack-dns"})"},
      {"sniff", R"({"action":"sniff","sniffer":["tls"],"timeout":"300ms"})",
       R"({"action":"sniff","sniffer":"tls","timeout":"300ms"})"},
      {"resolve", R"({"action":"resolve","server":"dns","strategy":"ipv4_only","rewrite_ttl":0})",
       R"({"action":"resolve","server":"dns","strategy":"ipv4_only","rewrite_ttl":0})"},
      {"direct ignores unknown keys", R"({"action":"direct","bind_interface":"eth0","misspelt":1})",
       R"({"action":"direct","bind_interface":"eth0"})"},
      {"logical", R"({"type":"logical","mode":"and","rules":[{"domain":"a"},{"port":443}],"outbound":"p"})",
       R"({"type":"logical","mode":"and","rules":[{"domain":"a"},{"port":443}],"outbound":"p"})"},
      {"interface addresses", R"({"network_interface_address":{"wifi":"10.0.0.1"},"outbound":"p"})",
       R"({"network_interface_address":{"wifi":"10.0.0.1"},"outbound":"p"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadRule(c.rule);
    // An assertion is needed here because *read below requires a value. It also ends the whole
    // test, so the rows after a failing one do not run.
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(WrittenItem(*read, "route", "rules"), c.written);
  }
}

TEST(RouteRule, AbsentTypeAndActionAreStored) {
  auto read = ReadRule(R"({"invert":true})");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // A reference into the document held by read, which therefore has to stay alive while rule is
  // used.
  const Rule& rule = read->route->rules.at(0);
  // Reading fills in both names, so later code can compare them without treating an empty string
  // as a special case. A Rule built by hand has no action until one is set.
  EXPECT_EQ(rule.type, "default");
  EXPECT_EQ(rule.default_options.action, "route");
  EXPECT_TRUE(rule.default_options.invert);
  // The stored action counts, so even a rule with only "invert" is valid.
  EXPECT_TRUE(rule.IsValid());
}

struct ErrorCase {
  const char* name;
  const char* rule;
  const char* error;
};

TEST(RouteRule, RefusesWithExactTexts) {
  // Strictness depends on the action. Route, sniff, resolve and hijack-dns refuse a key they don't
  // know, while route-options, reject and direct skip it. That is why the misspelt key under
  // route-options ends in "empty route option action": once it is skipped, nothing is set. An
  // error inside a sub-rule is reported with its own text and no position, unlike the errors from
  // CheckRule.
  const ErrorCase cases[] = {
      {"unknown type", R"({"type":"weird"})", "unknown rule type: weird"},
      {"unknown action", R"({"action":"teleport"})", "unknown rule action: teleport"},
      {"hijack-dns takes no keys", R"({"action":"hijack-dns","outbound":"x"})", R"(json: unknown field "outbound")"},
      {"route refuses unknown keys", R"({"outbound":"p","bogus":1})", R"(json: unknown field "bogus")"},
      {"sniff refuses unknown keys", R"({"action":"sniff","outbound":"p"})", R"(json: unknown field "outbound")"},
      {"resolve refuses unknown keys", R"({"action":"resolve","outbound":"p"})", R"(json: unknown field "outbound")"},
      {"match key in another case is no match key", R"({"Domain":"a","outbound":"p"})",
       R"(json: unknown field "Domain")"},
      {"route-options with nothing set", R"({"action":"route-options","misspelt":1})", "empty route option action"},
      {"both TLS fragment kinds", R"({"action":"route-options","tls_fragment":true,"tls_record_fragment":true})",
       "`tls_fragment` and `tls_record_fragment` are mutually exclusive"},
      {"reject with unknown method", R"({"action":"reject","method":"bounce"})", "unknown reject method: bounce"},
      {"drop with no_drop", R"({"action":"reject","method":"drop","no_drop":true})",
       "no_drop is not available in current context"},
      {"direct with detour", R"({"action":"direct","detour":"proxy"})",
       "detour is not available in the current context"},
      {"sub-rule of unknown type", R"({"type":"logical","mode":"or","rules":[{"type":"bad"}]})",
       "unknown rule type: bad"},
      {"sub-rule with unknown key", R"({"type":"logical","mode":"or","rules":[{"domain":"a","x":1}]})",
       R"(json: unknown field "x")"},
      {"not an object", R"(["domain"])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ErrorText(ReadRule(c.rule)), c.error);
  }
}

TEST(RouteRule, OnlyRouteAndBypassSkipTheRouteOptionChecks) {
  // The same keys that "route-options" refuses are fine on "route".
  EXPECT_TRUE(ReadRule(R"({"outbound":"p","tls_fragment":true,"tls_record_fragment":true})").ok());
  // A bypass without an outbound is also accepted at reading.
  EXPECT_TRUE(ReadRule(R"({"action":"bypass"})").ok());
}

TEST(RouteRule, WritingAnUnknownTypeOrActionFails) {
  // Such a record can't come from the reader, which refuses both names, so it is built by hand to
  // reach the writer's own checks.
  Options options;
  // The route section is optional and has to be created before its rules can be touched.
  options.route.emplace();
  Rule rule;
  rule.type = "odd";
  options.route->rules.push_back(rule);
  // WrittenItem puts "error: " in front of a failure, which keeps it apart from written text in
  // the same string.
  EXPECT_EQ(WrittenItem(options, "route", "rules"), "error: unknown rule type: odd");
  // A known type is needed first, because the writer stops at an unknown type before it gets to
  // the action.
  options.route->rules[0].type = "default";
  options.route->rules[0].default_options.action = "warp";
  EXPECT_EQ(WrittenItem(options, "route", "rules"), "error: unknown rule action: warp");
  // An action left empty by code is written as no keys at all.
  options.route->rules[0].default_options.action.clear();
  options.route->rules[0].default_options.domain = {"a.com"};
  EXPECT_EQ(WrittenItem(options, "route", "rules"), R"({"domain":"a.com"})");
}

}  // namespace
}  // namespace quorlane::option

namespace quorlane::option {
namespace {

using testing::ListDocument;
using testing::ReadDocument;

Result<Options> ReadNested(std::string_view rule) { return ReadDocument(ListDocument("route", "rules", rule)); }

// Wraps the leaf in the given number of logical rules, each holding one sub-rule. Depth 0 returns
// the leaf itself; depth 2 with {"port":1} gives two nested "and" rules around it. The closing
// loop has to run as often as the opening one, or the text is not valid JSON and the wrong error
// is tested.
std::string NestedLogical(int depth, std::string_view leaf) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"type":"logical","mode":"and","rules":[)";
  s += leaf;
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

// Deep nesting is refused with an error instead of running out of stack.
TEST(RouteRule, NestingIsBounded) {
  // The leaf counts as a level too. With kMaxRuleNesting - 1 wrappers the leaf sits on the last
  // permitted level, so this is the deepest rule that is still read.
  auto fine = ReadNested(NestedLogical(kMaxRuleNesting - 1, R"({"port":1})"));
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_TRUE(fine->route->rules.at(0).IsValid());
  // Goes far past the limit, which has to stay below this depth for the case to hold.
  EXPECT_EQ(testing::ErrorText(ReadNested(NestedLogical(1000, R"({"port":1})"))), "rules nested too deeply");
  // One wrapper more than the accepted case above puts the leaf one level too deep. Together the
  // two pin the limit exactly, and this one shows that DNS rules are bounded by the same constant.
  EXPECT_EQ(testing::ErrorText(ReadDocument(ListDocument("dns", "rules", NestedLogical(kMaxRuleNesting, "{}")))),
            "rules nested too deeply");
  // The depth count starts afresh after a refusal.
  EXPECT_TRUE(ReadNested(NestedLogical(3, R"({"port":1})")).ok());
}

}  // namespace
}  // namespace quorlane::option
