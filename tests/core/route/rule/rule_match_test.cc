// Route, DNS and rule-set rules built from JSON and matched against
// connection records: the match algebra, the items over metadata, the
// rule-set item, the text forms and the building errors.
#include <gtest/gtest.h>

#include "tests/core/route/rule/rule_test_util.h"

namespace quorlane::rule {
namespace {

using testing::Conn;
using testing::DecodeAs;
using testing::Record;

Context RuleContext() { return option::testing::SectionContext(); }

// Passes on the first error from decoding or building. The outbound check is off, so the cases may
// leave out an outbound. Start runs only on a rule that was built, and its error is dropped: a
// test that cares whether Start succeeds, as those over rule sets do, builds and starts the rule
// itself.
Result<adapter::RulePtr> Route(const Context& ctx, std::string_view json) {
  auto options = DecodeAs<option::Rule>(ctx, json);
  if (!options) return options.error();
  auto rule = NewRule(ctx, nullptr, *options, false);
  if (rule) (void)(*rule)->Start();
  return rule;
}

// A bare string for conn sets the destination; other properties are named. Named fields must
// follow the order in which Conn declares them, as C++ demands of designated initializers.
struct MatchCase {
  const char* name;
  const char* rule;
  Conn conn;
  bool want;
};

// Every rule is built and started afresh, then asked about one record. Many rows come in pairs
// that differ in a single point, such as the port, a dot or a capital, so a change in the algebra
// shows up under the name of the row it breaks.
TEST(RouteRule, Matches) {
  // Names in one list are alternatives, while domain and port must both hold: a.com:80 meets the
  // domain but not port 443, so the rule fails. The suffix a.b takes in a.b and x.a.b but not
  // xa.b, because it must begin at a label; written as .a.b it no longer takes in a.b itself. The
  // connection's name is lower-cased and the rule's is not, so A.COM meets a.com, while a.com does
  // not meet A.com. A missing end of a port range is open: "1000:" takes in 65535 and ":10" takes
  // in 0.
  const MatchCase cases[] = {
      {"action only matches all", R"({"action":"sniff"})", {"1.2.3.4:80"}, true},
      {"invert alone matches all", R"({"invert":true})", {"1.2.3.4:80"}, true},
      {"domain either name", R"({"domain":["a.com","b.com"]})", {"b.com:443"}, true},
      {"domain and port both needed", R"({"domain":["a.com"],"port":443})", {"a.com:80"}, false},
      {"domain and port", R"({"domain":["a.com"],"port":443})", {"a.com:443"}, true},
      {"port only", R"({"port":443})", {"9.9.9.9:443"}, true},
      {"suffix matches itself", R"({"domain_suffix":"a.b"})", {"a.b:1"}, true},
      {"suffix below a dot", R"({"domain_suffix":"a.b"})", {"x.a.b:1"}, true},
      {"suffix not after a letter", R"({"domain_suffix":"a.b"})", {"xa.b:1"}, false},
      {"dotted suffix not itself", R"({"domain_suffix":".a.b"})", {"a.b:1"}, false},
      {"dotted suffix below", R"({"domain_suffix":".a.b"})", {"x.a.b:1"}, true},
      {"name lower-cased before test", R"({"domain":"a.com"})", {"A.COM:1"}, true},
      {"capital in rule never matches", R"({"domain":"A.com"})", {"a.com:1"}, false},
      {"sniffed domain wins", R"({"domain":"s.com"})", {.destination = "1.1.1.1:443", .domain = "s.com"}, true},
      {"IP destination, no domain", R"({"domain_suffix":"com"})", {"1.1.1.1:443"}, false},
      {"keyword", R"({"domain_keyword":"goo"})", {"www.google.com:443"}, true},
      {"empty keyword matches any name", R"({"domain_keyword":""})", {"x.y:1"}, true},
      {"regex unanchored", R"({"domain_regex":"oo+g"})", {"www.ooogle.com:1"}, true},
      {"cidr host prefix", R"({"ip_cidr":"10.1.2.3"})", {"10.1.2.3:1"}, true},
      {"cidr range", R"({"ip_cidr":"10.0.0.0/8"})", {"10.200.0.1:1"}, true},
      {"cidr resolved addresses",
       R"({"ip_cidr":"10.0.0.0/8"})",
       {.destination = "x.com:1", .addresses = {"10.1.1.1"}},
       true},
      {"cidr domain without addresses", R"({"ip_cidr":"10.0.0.0/8"})", {"x.com:1"}, false},
      {"cidr v6", R"({"ip_cidr":"2001:db8::/32"})", {"[2001:db8::1]:1"}, true},
      {"source cidr",
       R"({"source_ip_cidr":"192.168.0.0/16"})",
       {.destination = "1.1.1.1:1", .source = "192.168.9.9:5"},
       true},
      {"private 100.64 is public", R"({"ip_is_private":true})", {"100.64.0.1:1"}, false},
      {"private link-local", R"({"ip_is_private":true})", {"169.254.1.1:1"}, true},
      {"private mapped", R"({"ip_is_private":true})", {"[::ffff:10.0.0.1]:1"}, true},
      {"ip_version 6 mapped", R"({"ip_version":6})", {"[::ffff:1.2.3.4]:1"}, true},
      {"ip_version 4", R"({"ip_version":4})", {"1.2.3.4:1"}, true},
      {"port range empty end", R"({"port_range":"1000:"})", {"1.1.1.1:65535"}, true},
      {"port range empty start", R"({"port_range":":10"})", {"1.1.1.1:0"}, true},
      {"port range reversed never", R"({"port_range":"20:10"})", {"1.1.1.1:15"}, false},
      {"source port", R"({"source_port":5})", {.destination = "1.1.1.1:1", .source = "10.0.0.2:5"}, true},
      {"network", R"({"network":"udp"})", {.destination = "1.1.1.1:1", .network = "udp"}, true},
      {"inbound", R"({"inbound":["a","in"]})", {"1.1.1.1:1"}, true},
      {"process name slash",
       R"({"process_name":"curl"})",
       {.destination = "1.1.1.1:1", .process_path = "/usr/bin/curl"},
       true},
      {"process name backslash",
       R"({"process_name":"app.exe"})",
       {.destination = "1.1.1.1:1", .process_path = "C:\\Apps\\app.exe"},
       true},
      {"process name without owner", R"({"process_name":"curl"})", {"1.1.1.1:1"}, false},
      {"process path exact",
       R"({"process_path":"/usr/bin/curl"})",
       {.destination = "1.1.1.1:1", .process_path = "/usr/bin/curl"},
       true},
      {"process path regex not lowered",
       R"({"process_path_regex":"^/usr/.*URL$"})",
       {.destination = "1.1.1.1:1", .process_path = "/usr/bin/cURL"},
       true},
      {"user_id never with -1", R"({"user_id":0})", {.destination = "1.1.1.1:1", .process_path = "/bin/x"}, false},
      {"inverted hits give nothing", R"({"port":443,"invert":true})", {"1.1.1.1:443"}, false},
      {"inverted misses give base", R"({"port":443,"invert":true})", {"1.1.1.1:80"}, true},
      {"logical and",
       R"({"type":"logical","mode":"and","rules":[{"port":443},{"domain":"a.com"}]})",
       {"a.com:443"},
       true},
      {"logical and one fails",
       R"({"type":"logical","mode":"and","rules":[{"port":443},{"domain":"a.com"}]})",
       {"b.com:443"},
       false},
      {"logical or inverted no hit",
       R"({"type":"logical","mode":"or","invert":true,"rules":[{"port":1},{"port":2}]})",
       {"a.com:3"},
       true},
      {"logical or inverted one hit",
       R"({"type":"logical","mode":"or","invert":true,"rules":[{"port":1},{"port":2}]})",
       {"a.com:2"},
       false},
      {"nested logical",
       R"({"type":"logical","mode":"and","rules":[{"type":"logical","mode":"or",
        "rules":[{"port":1},{"port":2}]},{"network":"tcp"}]})",
       {"a.com:2"},
       true},
  };
  const Context ctx = RuleContext();
  for (const auto& c : cases) {
    auto rule = Route(ctx, c.rule);
    // Must stop the test, since the rule is dereferenced below. The error text is read only if the
    // assertion fails.
    ASSERT_TRUE(rule) << c.name << ": " << rule.error().Text();
    // The record fills in what a case leaves out, and some rows count on it: the inbound row needs
    // the tag "in" and the nested logical row the network "tcp", though neither sets it.
    adapter::InboundContext m = Record(c.conn);
    // Inversion applies to the joined result. For "port 1 or port 2" inverted, port 3 hits neither
    // part and gives true, while port 2 hits one and gives false. A rule with no conditions still
    // matches when inverted, as the second row expects.
    EXPECT_EQ((*rule)->Match(m), c.want) << c.name;
  }
}

// The meaning of want depends on the test: the error tests take it as the start of the message,
// TextForms as the whole text of the rule.
struct ErrorCase {
  const char* name;
  const char* rule;
  const char* want;
};

// These values must get through the decoder and be turned down by NewRule, so a check moved into
// the decoder would fail this test even if the message stayed the same.
TEST(RouteRule, BuildErrors) {
  const ErrorCase cases[] = {
      {"geosite", R"({"geosite":"cn"})",
       "geosite database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"geoip", R"({"geoip":"cn"})", "geoip database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"source geoip", R"({"source_geoip":"cn"})",
       "geoip database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0"},
      {"ip version", R"({"ip_version":5})", "invalid ip version: 5"},
      {"cidr bits", R"({"ip_cidr":["1.1.1.1","10.0.0.0/33"]})", "ipcidr: parse [1]: "},
      {"source cidr", R"({"source_ip_cidr":"x"})", "source_ip_cidr: parse [0]: "},
      {"empty domain", R"({"domain":[""]})", "domain: empty item is not allowed"},
      {"empty suffix", R"({"domain_suffix":[""]})", "domain_suffix: empty item is not allowed"},
      {"regex", R"({"domain_regex":["a","("]})", "parse expression 1: "},
      {"port range colon", R"({"port_range":"80"})", "port_range: bad port range: 80"},
      {"port range too big", R"({"source_port_range":"1:70000"})", "source_port_range: bad port range: 1:70000: "},
      {"process regex", R"({"process_path_regex":"["})", "process_path_regex: parse expression 0: "},
      {"logical mode", R"({"type":"logical","mode":"xor","rules":[{"port":1}]})", "unknown logical mode: xor"},
      {"logical empty", R"({"type":"logical","mode":"and","rules":[]})", "missing conditions"},
      {"sub rule", R"({"type":"logical","mode":"and","rules":[{"ip_cidr":"bad"}]})",
       "sub rule[0]: ipcidr: parse [0]: "},
      {"unknown sniffer", R"({"action":"sniff","sniffer":"gopher"})", "action: unknown sniffer: gopher"},
      {"match source old spelling", R"({"rule_set":"s","rule_set_ipcidr_match_source":true})",
       "rule_set_ipcidr_match_source is deprecated in quorlane 1.10.0 and removed in quorlane 1.11.0"},
  };
  const Context ctx = RuleContext();
  for (const auto& c : cases) {
    auto options = DecodeAs<option::Rule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.name << ": " << options.error().Text();
    auto rule = NewRule(ctx, nullptr, *options, false);
    ASSERT_FALSE(rule) << c.name;
    // Compares the beginning only, so the wording of the underlying parser may vary. It also means
    // that text added after an otherwise complete message goes unnoticed here.
    EXPECT_TRUE(rule.error().Text().starts_with(c.want)) << c.name << ": " << rule.error().Text();
  }
}

// The last argument of NewRule decides whether an outbound is required. The same options are built
// with and without it, so the flag alone accounts for the different outcome.
TEST(RouteRule, OutboundCheckOnlyWhenAsked) {
  const Context ctx = RuleContext();
  auto options = DecodeAs<option::Rule>(ctx, R"({"domain":"a.com"})");
  ASSERT_TRUE(options);
  auto checked = NewRule(ctx, nullptr, *options, true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Text(), "missing outbound field");
  EXPECT_TRUE(NewRule(ctx, nullptr, *options, false));
  // Built without the reader, an empty action leaves the record empty.
  option::Rule bare;
  bare.type = "default";
  // Inversion is not a condition in itself. The same rule read from JSON does build, as "invert
  // alone matches all" in the Matches table shows, so the difference lies in what the reader fills
  // in.
  bare.default_options.invert = true;
  auto empty = NewRule(ctx, nullptr, bare, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "missing conditions");
}

// The text follows the rule's own order of items, not the order of keys in the JSON: port is
// written before domain in the first row and comes out after it.
TEST(RouteRule, TextForms) {
  // One value stands bare and several go in brackets. Five domains are cut to the first three
  // followed by dots, five expressions to the first three without dots. Inversion wraps the whole
  // text in "!(...)", for a logical rule around the joined parts. An action adds nothing, so a
  // rule with just an action has an empty text.
  const ErrorCase cases[] = {
      {"items in table order", R"({"port":443,"domain":"a.com","outbound":"p"})", "domain=a.com port=443"},
      {"abridged list", R"({"domain":["a","b","c","d","e"]})", "domain=[a b c...]"},
      {"expression list", R"({"domain_regex":["a","b","c","d","e"]})", "domain_regex=[a b c]"},
      {"both domain lists", R"({"domain":"a","domain_suffix":[".b","c"]})", "domain=a domain_suffix=[.b c]"},
      {"inverted", R"({"network":["tcp","udp"],"invert":true})", "!(network=[tcp udp])"},
      {"no items", R"({"action":"sniff"})", ""},
      {"logical or inverted", R"({"type":"logical","mode":"or","invert":true,"rules":[{"port":1},{"port":2}]})",
       "!(port=1 || port=2)"},
      {"rule set last", R"({"rule_set":"s","port_range":"1:2","inbound":"i"})", "inbound=i port_range=1:2 rule_set=s"},
  };
  const Context ctx = RuleContext();
  for (const auto& c : cases) {
    auto options = DecodeAs<option::Rule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.name;
    // Start is left out on purpose of the loop: the text must be there once the rule is built, and
    // the last row names a rule set that this test does not provide.
    auto rule = NewRule(ctx, nullptr, *options, false);
    ASSERT_TRUE(rule) << c.name << ": " << rule.error().Text();
    EXPECT_EQ((*rule)->String(), c.want) << c.name;
  }
}

// A logical rule's sub-rules walk on their own scratch state: nothing they
// learn reaches the caller's walk, and they never see the rule-set flags.
TEST(RouteRule, SubRulesWalkOnTheirOwn) {
  const Context ctx = RuleContext();
  auto rule = Route(ctx, R"({"type":"logical","mode":"and","rules":[{"ip_cidr":"10.0.0.0/8"}]})");
  ASSERT_TRUE(rule);
  adapter::InboundContext m = Record({.destination = "10.1.1.1:1", .source = "192.168.1.1:1"});
  adapter::RuleWalk walk;
  walk.ip_cidr_match_source = true;  // a sub-rule tests the destination all the same
  EXPECT_TRUE((*rule)->Match(m, walk));
  // The sub-rule did match, yet the caller's state must not show it; otherwise a logical rule
  // could change how conditions evaluated later on the same walk are judged.
  EXPECT_FALSE(walk.did_match);
}

// Registers a router in the context so that a rule can find its sets by tag. A test adds the sets
// first, then builds the rule and calls Start, and only then matches.
class RuleSetItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept by the fixture as well as registered, so that AddSet can go on filling the same router
    // after SetUp.
    router_ = std::make_shared<testing::RuleSetRouter>();
    ctx_ = RuleContext();
    service::Register<adapter::Router>(ctx_, router_);
  }
  // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
  // that returns a rule.
  adapter::HeadlessRulePtr Headless(std::string_view json) {
    auto options = DecodeAs<option::HeadlessRule>(ctx_, json);
    EXPECT_TRUE(options) << options.error().Text();
    auto rule = NewHeadlessRule(ctx_, *options);
    EXPECT_TRUE(rule) << rule.error().Text();
    return *rule;
  }
  // Whether the set counts as holding address conditions is stated by the caller, not worked out
  // from the rules: "src" holds an ip_cidr and leaves the flag false, while "ips" passes true for
  // the address-limit test. Adding a tag again replaces its set.
  void AddSet(const std::string& tag, std::vector<adapter::HeadlessRulePtr> rules, bool ip_cidr = false) {
    router_->sets[tag] = std::make_shared<testing::MemoryRuleSet>(tag, std::move(rules), ip_cidr);
  }
  std::shared_ptr<testing::RuleSetRouter> router_;
  Context ctx_;
};

TEST_F(RuleSetItemTest, JoinsGroups) {
  AddSet("s", {Headless(R"({"domain_suffix":"b.com","port":443})")});
  // Holds the same prefix as "logical-src" below, once as a plain rule and once inside a logical
  // one. The pair shows that matching on the source reaches the first and not the second.
  AddSet("src", {Headless(R"({"ip_cidr":"192.168.0.0/16"})")});
  AddSet("logical-src", {Headless(R"({"type":"logical","mode":"and","rules":[{"ip_cidr":"192.168.0.0/16"}]})")});
  AddSet("two-a", {Headless(R"({"port":1})")});
  AddSet("two-b", {Headless(R"({"port":2})")});
  const MatchCase cases[] = {
      // The referring rule's domain satisfies the set rule's domain group;
      // the set's port condition still holds.
      {"own domain, set port", R"({"domain":"a.com","rule_set":"s"})", {"a.com:443"}, true},
      {"own domain, wrong port", R"({"domain":"a.com","rule_set":"s"})", {"a.com:80"}, false},
      {"set domain", R"({"domain":"a.com","rule_set":"s"})", {"x.b.com:443"}, true},
      {"neither", R"({"domain":"a.com","rule_set":"s"})", {"c.com:443"}, false},
      {"source match own",
       R"({"source_ip_cidr":"10.0.0.0/8","rule_set":"src","rule_set_ip_cidr_match_source":true})",
       {.destination = "1.1.1.1:1", .source = "10.1.1.1:1"},
       true},
      {"source match set",
       R"({"source_ip_cidr":"10.0.0.0/8","rule_set":"src","rule_set_ip_cidr_match_source":true})",
       {.destination = "1.1.1.1:1", .source = "192.168.1.1:1"},
       true},
      {"source match none",
       R"({"source_ip_cidr":"10.0.0.0/8","rule_set":"src","rule_set_ip_cidr_match_source":true})",
       {.destination = "1.1.1.1:1", .source = "172.16.0.1:1"},
       false},
      {"logical set tests destination",
       R"({"rule_set":"logical-src","rule_set_ip_cidr_match_source":true})",
       {.destination = "1.1.1.1:1", .source = "192.168.1.1:1"},
       false},
      {"either of two sets", R"({"rule_set":["two-a","two-b"]})", {"a.com:2"}, true},
  };
  for (const auto& c : cases) {
    auto options = DecodeAs<option::Rule>(ctx_, c.rule);
    ASSERT_TRUE(options) << c.name;
    auto rule = NewRule(ctx_, nullptr, *options, false);
    ASSERT_TRUE(rule) << c.name << ": " << rule.error().Text();
    // Start returns an error, so false means success. It must come before Match, as this is where
    // the tags are looked up.
    ASSERT_FALSE((*rule)->Start()) << c.name;
    adapter::InboundContext m = Record(c.conn);
    EXPECT_EQ((*rule)->Match(m), c.want) << c.name;
  }
}

// An unknown tag does not stop the rule from being built; the lookup, and so the error, comes with
// Start.
TEST_F(RuleSetItemTest, MissingSetFailsStart) {
  auto options = DecodeAs<option::Rule>(ctx_, R"({"rule_set":"nope"})");
  ASSERT_TRUE(options);
  auto rule = NewRule(ctx_, nullptr, *options, false);
  ASSERT_TRUE(rule);
  EXPECT_EQ((*rule)->Start().Text(), "rule-set not found: nope");
}

TEST_F(RuleSetItemTest, DNSAcceptEmptyAndAddressLimit) {
  AddSet("ips", {Headless(R"({"ip_cidr":"10.0.0.0/8"})")}, true);
  struct Case {
    const char* name;
    const char* rule;
    // True if the rule has to look at the answer's addresses. When the set's prefixes are matched
    // against the source, the answer has no part in it, hence false in the second row.
    bool with_address_limit;
  } cases[] = {
      {"set with cidr", R"({"rule_set":"ips","server":"d"})", true},
      {"source matching", R"({"rule_set":"ips","rule_set_ip_cidr_match_source":true,"server":"d"})", false},
  };
  for (const auto& c : cases) {
    auto options = DecodeAs<option::DNSRule>(ctx_, c.rule);
    ASSERT_TRUE(options) << c.name;
    auto rule = NewDNSRule(ctx_, nullptr, *options, true);
    ASSERT_TRUE(rule) << c.name << ": " << rule.error().Text();
    ASSERT_FALSE((*rule)->Start());
    EXPECT_EQ((*rule)->WithAddressLimit(), c.with_address_limit) << c.name;
  }
  // Accept-empty: the set's ip_cidr holds for a query without answer
  // addresses in the second phase.
  auto options = DecodeAs<option::DNSRule>(ctx_, R"({"rule_set":"ips","rule_set_ip_cidr_accept_empty":true,
    "server":"d"})");
  ASSERT_TRUE(options);
  auto rule = NewDNSRule(ctx_, nullptr, *options, true);
  // The order matters: Start is called only if the rule was built.
  ASSERT_TRUE(rule && !(*rule)->Start());
  adapter::InboundContext m = Record({"x.com:53"});
  EXPECT_TRUE((*rule)->MatchAddressLimit(m));
  m.destination_addresses = {boost::asio::ip::make_address("1.1.1.1")};
  EXPECT_FALSE((*rule)->MatchAddressLimit(m));
}

TEST(DNSRule, TwoPhases) {
  struct Case {
    const char* name;
    const char* rule;
    Conn conn;
    std::vector<std::string> answer;
    bool first, second;
  } cases[] = {
      {"query type and cidr",
       R"({"query_type":"A","ip_cidr":"10.0.0.0/8","server":"d"})",
       {"x.com:53"},
       {"1.1.1.1"},
       true,
       false},
      {"query type and cidr hit",
       R"({"query_type":"A","ip_cidr":"10.0.0.0/8","server":"d"})",
       {"x.com:53"},
       {"10.1.1.1"},
       true,
       true},
      {"suffix wins over cidr",
       R"({"domain_suffix":"x.com","ip_cidr":"10.0.0.0/8","server":"d"})",
       {"a.x.com:53"},
       {"1.1.1.1"},
       true,
       true},
      {"suffix miss",
       R"({"domain_suffix":"x.com","ip_cidr":"10.0.0.0/8","server":"d"})",
       {"y.com:53"},
       {"10.1.1.1"},
       false,
       true},
      {"cidr only", R"({"ip_cidr":"10.0.0.0/8","server":"d"})", {"y.com:53"}, {"1.1.1.1"}, true, false},
      {"cidr only inverted",
       R"({"ip_cidr":"10.0.0.0/8","invert":true,"server":"d"})",
       {"y.com:53"},
       {"1.1.1.1"},
       true,
       true},
      {"cidr only inverted hit",
       R"({"ip_cidr":"10.0.0.0/8","invert":true,"server":"d"})",
       {"y.com:53"},
       {"10.0.0.1"},
       true,
       false},
      {"accept any", R"({"ip_accept_any":true,"server":"d"})", {"y.com:53"}, {"1.1.1.1"}, true, true},
  };
  const Context ctx = RuleContext();
  for (const auto& c : cases) {
    auto options = DecodeAs<option::DNSRule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.name << ": " << options.error().Text();
    auto rule = NewDNSRule(ctx, nullptr, *options, true);
    ASSERT_TRUE(rule) << c.name << ": " << rule.error().Text();
    adapter::InboundContext m = Record(c.conn);
    // Type A, which the rows with "query_type":"A" need in both phases; the others ignore it.
    m.query_type = 1;
    EXPECT_EQ((*rule)->Match(m), c.first) << c.name;
    // The answer goes into a copy, which keeps the query type and name for the second phase and
    // leaves the first record without addresses.
    adapter::InboundContext answered = m;
    for (const auto& a : c.answer) answered.destination_addresses.push_back(boost::asio::ip::make_address(a));
    EXPECT_EQ((*rule)->MatchAddressLimit(answered), c.second) << c.name;
    // Holds in every row, as each rule has an ip_cidr or ip_accept_any, whatever its other
    // conditions or inversion.
    EXPECT_TRUE((*rule)->WithAddressLimit()) << c.name;
  }
}

TEST(DNSRule, BuildErrorsAndLimits) {
  const Context ctx = RuleContext();
  // Apart from the first row, each rule names a server, so that the missing server cannot hide the
  // error under test. The messages for ip_cidr and domain_regex begin with the key as written in
  // the JSON, unlike those of a route rule.
  const ErrorCase errors[] = {
      {"no server", R"({"domain":"a"})", "missing server field"},
      {"cidr", R"({"ip_cidr":"x","server":"d"})", "ip_cidr: parse [0]: "},
      {"regex", R"({"domain_regex":"(","server":"d"})", "domain_regex: parse expression 0: "},
      {"logical empty", R"({"type":"logical","mode":"or","rules":[],"server":"d"})", "missing conditions"},
  };
  for (const auto& c : errors) {
    auto options = DecodeAs<option::DNSRule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.name;
    auto rule = NewDNSRule(ctx, nullptr, *options, true);
    ASSERT_FALSE(rule) << c.name;
    EXPECT_TRUE(rule.error().Text().starts_with(c.want)) << c.name << ": " << rule.error().Text();
  }
  // A sub-rule needs no server; the deepest "ip_cidr" decides the limit.
  auto options = DecodeAs<option::DNSRule>(ctx, R"({"type":"logical","mode":"or","server":"d","rules":[
    {"domain":"a"},{"type":"logical","mode":"and","rules":[{"ip_cidr":"1.0.0.0/8"}]}]})");
  ASSERT_TRUE(options);
  auto rule = NewDNSRule(ctx, nullptr, *options, true);
  ASSERT_TRUE(rule) << rule.error().Text();
  // The prefix sits two levels down, in an "and" inside the "or", next to a branch with no address
  // condition. One such condition anywhere is enough for the whole rule to need the addresses.
  EXPECT_TRUE((*rule)->WithAddressLimit());
  auto plain =
      DecodeAs<option::DNSRule>(ctx, R"({"type":"logical","mode":"or","server":"d","rules":[{"domain":"a"}]})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*NewDNSRule(ctx, nullptr, *plain, true))->WithAddressLimit());
}

// Headless rules are what rule sets are made of and carry no action. That is why inversion alone
// is turned down here, while a route rule read from JSON accepts it.
TEST(HeadlessRule, BuildsAndMatches) {
  const Context ctx = RuleContext();
  const ErrorCase errors[] = {
      {"invert only", R"({"invert":true})", "missing conditions"},
      {"xor", R"({"type":"logical","mode":"xor","rules":[{"port":1}]})", "unknown logical mode: xor"},
      {"sub cidr", R"({"type":"logical","mode":"and","rules":[{"ip_cidr":"bad"}]})",
       "sub rule[0]: ipcidr: parse [0]: "},
  };
  for (const auto& c : errors) {
    auto options = DecodeAs<option::HeadlessRule>(ctx, c.rule);
    ASSERT_TRUE(options) << c.name;
    auto rule = NewHeadlessRule(ctx, *options);
    ASSERT_FALSE(rule) << c.name;
    EXPECT_TRUE(rule.error().Text().starts_with(c.want)) << c.name << ": " << rule.error().Text();
  }
  // Without a network manager the Wi-Fi key makes no item: the rule
  // matches everything.
  auto options = DecodeAs<option::HeadlessRule>(ctx, R"({"wifi_ssid":"home"})");
  ASSERT_TRUE(options);
  auto rule = NewHeadlessRule(ctx, *options);
  // The build succeeds although no item results, so the check for missing conditions goes by the
  // options given, not by the items made from them.
  ASSERT_TRUE(rule);
  adapter::InboundContext m = Record({"a.com:1"});
  EXPECT_TRUE((*rule)->Match(m));
  // The empty text confirms that the match above comes from having no items, not from a Wi-Fi item
  // that happened to agree.
  EXPECT_EQ((*rule)->String(), "");
}

}  // namespace
}  // namespace quorlane::rule
