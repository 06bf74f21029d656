// The "dns" section: typed servers, client settings, DNS rules and their
// actions, and the rewrite of rules that routed to legacy rcode servers.
#include <gtest/gtest.h>

#include "core/option/base64_bytes.h"
#include "core/option/dns.h"
#include "tests/core/option/rule/section_test_util.h"

namespace quorlane::option {
namespace {

using testing::ListDocument;
using testing::ReadDocument;
using testing::WrittenItem;

// Puts one rule text into the "rules" list of an otherwise minimal "dns" section, so the tests
// below find the parsed rule at rules.at(0). Parse failures come back through the Result and are
// not asserted here, because the refusal tests need them.
Result<Options> ReadDNSRule(std::string_view rule) { return ReadDocument(ListDocument("dns", "rules", rule)); }

TEST(DNSSection, RoundTrip) {
  // The text is compared character for character after a read and a write, so its keys must stand
  // in the order the writer emits them and must hold no value the writer would leave out. A key
  // added here in another position fails the test even if it is read correctly.
  constexpr const char* kSection =
      R"({"servers":[{"type":"udp","tag":"g","server":"192.0.2.53","server_port":5353},)"
      R"({"type":"local","tag":"l","prefer_go":true}],)"
      R"("rules":[{"domain_suffix":".lan","server":"l"}],"final":"g","reverse_mapping":true,)"
      R"("strategy":"ipv4_only","disable_cache":true,"cache_capacity":1024,"client_subnet":"198.51.100.0/24"})";
  auto read = ReadDocument(std::string(R"({"dns":)") + kSection + "}");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // Checks the parsed number directly, since the text comparison below sees only what reading and
  // writing produce together.
  EXPECT_EQ(read->dns->cache_capacity, 1024u);
  EXPECT_EQ(testing::Written(*read)["dns"].dump(), kSection);
}

// Pins the wording of the errors as well as the refusal itself. The key set depends on the server
// type: "path" is fine for an https server but unknown for udp. LegacyAddressResolver is a member
// of the options struct that the legacy upgrade fills, and the case proves that it cannot be set
// from JSON.
TEST(DNSSection, RefusesWithExactTexts) {
  const struct {
    const char* name;
    const char* dns;
    const char* error;
  } cases[] = {
      {"unknown section key", R"({"final":"g","bogus":1})", R"(json: unknown field "bogus")"},
      {"unknown server type", R"({"servers":[{"type":"carrier-pigeon","tag":"x"}]})",
       "unknown transport type: carrier-pigeon"},
      {"key of no field of the type", R"({"servers":[{"type":"udp","tag":"x","server":"a","path":"/"}]})",
       R"(json: unknown field "path")"},
      {"fields that are no keys", R"({"servers":[{"type":"udp","tag":"x","LegacyAddressResolver":"l"}]})",
       R"(json: unknown field "LegacyAddressResolver")"},
      {"servers not a list", R"({"servers":{}})", "json: cannot unmarshal object into field servers of type array"},
  };
  for (const auto& c : cases) {
    // Names the case in failure output, since the loop body is the same source line for every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ErrorText(ReadDocument(std::string(R"({"dns":)") + c.dns + "}")), c.error);
  }
}

// Decodes a server without going through ReadDocument, whose test context brings the registries
// along. The type "udp" is known in the other tests, so the failure here comes from the bare
// context alone: the registry is what maps a type name to its options struct.
TEST(DNSSection, ServerNeedsTheRegistry) {
  DNSServerOptions server;
  auto value = json::ParseJSON(R"({"type":"udp","server":"192.0.2.1"})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(json::Decode(*value, server, Context::Background()).Text(),
            "missing DNS transport options registry in context");
}

// A legacy rcode server disappears; rules that routed to it answer with
// its code instead. Nested rules are rewritten as well, so that no rule
// is left routing to a server that no longer exists; "final" is kept.
TEST(DNSSection, RcodeServersBecomePredefinedReplies) {
  // Covers both levels at once: "block" is used by a plain rule and by a logical rule as a whole,
  // "gone" only by a rule nested in a logical one, and "g" is an ordinary server that must survive
  // together with the rules that route to it.
  auto read = ReadDocument(R"({"dns":{
      "servers":[{"tag":"block","address":"rcode://refused"},{"tag":"g","address":"192.0.2.53"},
                 {"tag":"gone","address":"rcode://name_error"}],
      "rules":[{"domain":"a.example","server":"block"},
               {"type":"logical","mode":"or","rules":[{"domain":"b.example","server":"gone"},{"port":53}],
                "server":"g"},
               {"domain":"c.example","server":"g","disable_cache":true},
               {"type":"logical","mode":"and","rules":[{"port":53}],"server":"block"}],
      "final":"block"}})");
  // ASSERT is needed here rather than EXPECT, because the lines below dereference the result and
  // its optional "dns" section.
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const DNSOptions& dns = *read->dns;
  // Of the three servers, the two with rcode addresses are dropped, so "g" moves from index 1 to
  // index 0.
  ASSERT_EQ(dns.servers.size(), 1u);
  EXPECT_EQ(dns.servers[0].tag, "g");
  EXPECT_EQ(dns.final, "block");
  const json::Value rules = testing::Written(*read)["dns"]["rules"];
  // For the first logical rule the inner "server":"gone" turns into NXDOMAIN while the outer
  // "server":"g" stays, so each level is decided by its own server tag. In the last rule the outer
  // level is rewritten and its inner port rule is left alone.
  EXPECT_EQ(rules.dump(),
            R"([{"domain":"a.example","action":"predefined","rcode":"REFUSED"},)"
            R"({"type":"logical","mode":"or","rules":[{"domain":"b.example","action":"predefined","rcode":"NXDOMAIN"},)"
            R"({"port":53}],"server":"g"},)"
            R"({"domain":"c.example","server":"g","disable_cache":true},)"
            R"({"type":"logical","mode":"and","rules":[{"port":53}],"action":"predefined","rcode":"REFUSED"}])");
  // Other fields of a rewritten rule stay as they were.
  EXPECT_EQ(dns.rules[0].default_options.route_options.server, "block");
  EXPECT_EQ(Build(dns.rules[0].default_options.predefined_options.rcode), 5);
}

// Runs each legacy host name through the whole rewrite and checks the number that ends up in the
// rule. The names differ from the usual DNS mnemonics: "name_error" is code 3, which is written as
// NXDOMAIN.
TEST(DNSSection, LegacyRcodeNames) {
  const struct {
    const char* host;
    int code;
  } cases[] = {{"success", 0},    {"format_error", 1},    {"server_failure", 2},
               {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The server and the rule share the tag "r"; without that match the rule would stay a route
    // rule and carry no predefined code to check.
    auto read = ReadDocument(std::string(R"({"dns":{"servers":[{"tag":"r","address":"rcode://)") + c.host +
                             R"("}],"rules":[{"domain":"x","server":"r"}]}})");
    ASSERT_TRUE(read.ok()) << read.error().Text();
    // The rcode server was the sole entry, so the list must end up empty and not hold a leftover
    // record.
    EXPECT_TRUE(read->dns->servers.empty());
    EXPECT_EQ(Build(read->dns->rules.at(0).default_options.predefined_options.rcode), c.code);
  }
}

// Compares each rule with its written form, which may differ from the input. Match keys come out
// in a fixed order, so "outbound", given first, ends up after "ip_accept_any". Numbers turn into
// names where one exists: rcode 3 becomes "NXDOMAIN" and query type 28 becomes "AAAA", while rcode
// 12 stays a number.
TEST(DNSRule, ReadsAndWritesBack) {
  const struct {
    const char* name;
    const char* rule;
    const char* written;
  } cases[] = {
      {"server only", R"({"server":"local"})", R"({"server":"local"})"},
      {"match keys in order", R"({"outbound":"any","query_type":["A","HTTPS"],"ip_accept_any":true,"server":"s"})",
       R"({"query_type":["A","HTTPS"],"ip_accept_any":true,"outbound":"any","server":"s"})"},
      {"route options", R"({"action":"route-options","strategy":"ipv6_only","misspelt":1})",
       R"({"action":"route-options","strategy":"ipv6_only"})"},
      {"reject ignores unknown keys", R"({"action":"reject","method":"reply","bogus":1})",
       R"({"action":"reject","method":"reply"})"},
      {"predefined by name", R"({"action":"predefined","rcode":"NXDOMAIN"})",
       R"({"action":"predefined","rcode":"NXDOMAIN"})"},
      {"predefined by number", R"({"action":"predefined","rcode":3})", R"({"action":"predefined","rcode":"NXDOMAIN"})"},
      {"code without a name", R"({"action":"predefined","rcode":12})", R"({"action":"predefined","rcode":12})"},
      {"logical", R"({"type":"logical","mode":"and","rules":[{"domain":"a"},{"query_type":28}],"server":"s"})",
       R"({"type":"logical","mode":"and","rules":[{"domain":"a"},{"query_type":"AAAA"}],"server":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadDNSRule(c.rule);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    EXPECT_EQ(WrittenItem(*read, "dns", "rules"), c.written);
  }
  // A rule without "action" is a route rule. The default is filled in while reading and left out
  // again while writing, so the round trip above cannot show it and the parsed fields are checked
  // here.
  auto route = ReadDNSRule(R"({"server":"local"})");
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->dns->rules.at(0).default_options.action, "route");
  EXPECT_EQ(route->dns->rules.at(0).default_options.route_options.server, "local");
}

// How strictly keys are checked depends on the action: route and predefined refuse a key they do
// not know, while reject and route-options skip it. A route-options rule whose single key is
// misspelt therefore fails for being empty, not for the key.
TEST(DNSRule, RefusesWithExactTexts) {
  const struct {
    const char* name;
    const char* rule;
    const char* error;
  } cases[] = {
      {"unknown type", R"({"type":"chain"})", "unknown rule type: chain"},
      {"route action of route rules", R"({"action":"hijack-dns"})", "unknown DNS rule action: hijack-dns"},
      {"route refuses unknown keys", R"({"server":"s","outbound_tag":"x"})", R"(json: unknown field "outbound_tag")"},
      {"predefined refuses unknown keys", R"({"action":"predefined","server":"s"})", R"(json: unknown field "server")"},
      {"route-options with nothing set", R"({"action":"route-options","misspelt":1})", "empty DNS route option action"},
      {"rcode name in lower case", R"({"action":"predefined","rcode":"nxdomain"})", "unknown rcode: nxdomain"},
      {"route rule keys are no DNS rule keys", R"({"client":"x","server":"s"})", R"(json: unknown field "client")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::ErrorText(ReadDNSRule(c.rule)), c.error);
  }
}

// The wire form of "example.com. 60 IN A 192.0.2.1".
std::string ExampleRecordWire() {
  // The name is stored as length-prefixed labels, 7 "example" and 3 "com", closed by a zero byte.
  // Then follow type 0,1 (A), class 0,1 (IN), the four-byte TTL 0,0,0,60, the data length 0,4 and
  // the four address bytes: 13 + 2 + 2 + 4 + 2 + 4 = 27 bytes.
  const unsigned char wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0,
                                1, 0,   1,   0,   0,   0,   60,  0,   4, 192, 0,   2,   1};
  // The size is passed explicitly because the record contains zero bytes; built from a plain
  // pointer, the string would end at the first one.
  return std::string(reinterpret_cast<const char*>(wire), sizeof(wire));
}

TEST(DNSRecord, WrittenBackInTheFormGiven) {
  const std::string base64 = EncodeBase64(ExampleRecordWire());
  // Mixes both record forms and both shapes: "answer" is a list with a zone line and a base64
  // record, while "ns" and "extra" are single texts outside a list.
  auto read = ReadDNSRule(R"({"action":"predefined","rcode":"NOERROR","answer":["example.com. 60 IN A 192.0.2.1",")" +
                          base64 + R"("],"ns":"example.com. IN NS ns1.example.com.","extra":")" + base64 + R"("})");
  ASSERT_TRUE(read.ok()) << read.error().Text();
  const auto& predefined = read->dns->rules.at(0).default_options.predefined_options;
  ASSERT_EQ(predefined.answer.size(), 2u);
  EXPECT_FALSE(predefined.answer[0].fromBase64);
  // The flag records which form was given, and the written form follows it. Losing it would turn
  // base64 input into a zone line on writing.
  EXPECT_TRUE(predefined.answer[1].fromBase64);
  EXPECT_EQ(predefined.answer[0].Build().Type(), 1);
  // Both entries describe the same record, so their zone lines must agree, although one was parsed
  // from text and the other from wire bytes.
  EXPECT_EQ(predefined.answer[1].Build().ZoneLine(), predefined.answer[0].Build().ZoneLine());
  const json::Value rule = testing::Written(*read)["dns"]["rules"][0];
  // A zone line is written from the parsed record, not from the input text, so the spaces of the
  // input come back as tabs.
  EXPECT_EQ(rule["answer"][0], "example.com.\t60\tIN\tA\t192.0.2.1");
  EXPECT_EQ(rule["answer"][1], base64);
  EXPECT_EQ(rule["ns"], "example.com.\t3600\tIN\tNS\tns1.example.com.");  // default TTL
  // A list with one entry is written as a bare text, in the same shape it was read.
  EXPECT_EQ(rule["extra"], base64);
}

TEST(DNSRecord, RefusesBadRecords) {
  // Valid base64 that holds no record. A single record failing is joined
  // with the failure of the list form it was tried as next.
  std::string error = testing::ErrorText(ReadDNSRule(R"({"action":"predefined","answer":"AAAA"})"));
  // "AAAA" decodes to three zero bytes, too few for a record. The error is searched and not
  // compared whole, because it also contains the failure of the list form.
  EXPECT_NE(error.find("parse binary DNS record: "), std::string::npos) << error;
  // A truncated wire record.
  std::string wire = ExampleRecordWire();
  // Dropping the last 2 of 27 bytes leaves the data length field at 4 with just 2 address bytes
  // behind it, so the record is intact up to its data.
  error = testing::ErrorText(
      ReadDNSRule(R"({"action":"predefined","answer":")" + EncodeBase64(wire.substr(0, wire.size() - 2)) + R"("})"));
  EXPECT_NE(error.find("parse binary DNS record: "), std::string::npos) << error;
  // A zone line the parser refuses, and a record that is no text.
  EXPECT_NE(testing::ErrorText(ReadDNSRule(R"({"action":"predefined","answer":"example.com. IN A not-an-address"})")),
            "");
  // Here any error will do, so the test does not depend on the wording of the parser or of the
  // JSON reader.
  EXPECT_NE(testing::ErrorText(ReadDNSRule(R"({"action":"predefined","answer":[1]})")), "");
}

}  // namespace
}  // namespace quorlane::option
