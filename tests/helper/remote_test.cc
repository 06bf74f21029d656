/*
 * Checks what a remote configuration may contain and how it changes a core document. Patches are
 * first parsed against a list of refusals and then merged into an outbound; the other settings
 * pass a check of their limits before their routing entries are written into the document's dns
 * and route rules. Most tests are tables of inputs with the exact error text, where an empty text
 * means success. The routing tests build a small document, let ApplyRouting change it in place and
 * compare the resulting rules, whose order matters.
 */
#include "helper/remote.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using nlohmann::json;

TEST(OutboundPatchTest, AllowedAndRefused) {
  // The wrapping {"x":" and "} takes 6 + 2 = 8 bytes, so this patch is exactly 16384 bytes long.
  // It must pass, while one more trailing space is refused: the size is taken before blanks are
  // dropped.
  std::string at_limit = "{\"x\":\"" + std::string(kMaxPatchBytes - 8, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), kMaxPatchBytes);
  // has_patch separates no patch at all (blank text or null) from an empty object, which is a
  // patch that changes nothing. Refused keys are found at any depth, and array positions are left
  // out of the reported path: a, an array element, b and key_path give a.b.key_path. The ending
  // _path is what counts, so path and path_x pass.
  struct Case {
    std::string patch, error;
    bool has_patch;
  } cases[] = {
      {"", "", false},
      {" \n\t", "", false},
      {"null", "", false},
      {"{}", "", true},
      {"{\"type\":\"vless\"}", "", true},
      {"{\"type\":null}", "", true},
      {"{\"type\":\"vmess\"}", "outbound type vmess is not allowed", false},
      {"{\"type\":5}", "outbound type 5 is not allowed", false},
      {"{\"type\":[\"vless\"]}", "outbound type [vless] is not allowed", false},
      {"{\"tag\":null}", "outbound patch may not set tag", false},
      {"{\"tls\":{\"certificate_path\":\"/etc/x\"}}", "outbound patch may not set tls.certificate_path", false},
      {"{\"_path\":1}", "outbound patch may not set _path", false},
      {"{\"a\":[{\"b\":{\"key_path\":1}}]}", "outbound patch may not set a.b.key_path", false},
      {"{\"path\":\"/ws\",\"path_x\":1}", "", true},
      {"[1]", "outbound patch is not a JSON object: json: cannot unmarshal array into an object", false},
      {"{\"a\":1,}",
       "outbound patch is not a JSON object: invalid character '}' looking for beginning of object key string", false},
      {at_limit, "", true},
      {at_limit + " ", "outbound patch is 16385 bytes, over 16384", false},
  };
  for (const auto& c : cases) {
    auto r = ParseOutboundPatch(c.patch);
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.error) << c.patch.substr(0, 60);
    // The optional may be read only on success; for a refused patch has_patch is not looked at.
    if (r.ok()) {
      EXPECT_EQ(r->has_value(), c.has_patch) << c.patch.substr(0, 60);
    }
  }
}

TEST(OutboundPatchTest, MergeRules) {
  json target =
      json::parse(R"({"type":"trojan","tls":{"enabled":true,"server_name":"a","alpn":["h2","http/1.1"]},"x":1})");
  // Objects merge member by member, null removes a member, and anything else replaces the old
  // value whole, arrays included. In the case for x the number 1 gives way to an object, and the
  // null inside the patch is dropped, leaving {"z":2}. A patch that is not an object replaces the
  // entire target.
  struct Case {
    std::string patch, want;
  } cases[] = {
      {R"({"tls":{"enabled":false}})",
       R"({"type":"trojan","tls":{"enabled":false,"server_name":"a","alpn":["h2","http/1.1"]},"x":1})"},
      {R"({"tls":null})", R"({"type":"trojan","x":1})"},
      {R"({"tls":{"alpn":["h2"]}})",
       R"({"type":"trojan","tls":{"enabled":true,"server_name":"a","alpn":["h2"]},"x":1})"},
      {R"({"type":null})", R"({"tls":{"enabled":true,"server_name":"a","alpn":["h2","http/1.1"]},"x":1})"},
      {R"({"x":{"y":null,"z":2}})",
       R"({"type":"trojan","tls":{"enabled":true,"server_name":"a","alpn":["h2","http/1.1"]},"x":{"z":2}})"},
      {R"({"new":{"a":null}})",
       R"({"type":"trojan","tls":{"enabled":true,"server_name":"a","alpn":["h2","http/1.1"]},"x":1,"new":{}})"},
      {R"([1])", R"([1])"},
  };
  // Every case merges into the same target, so a merge that altered its argument would make the
  // later cases fail.
  for (const auto& c : cases) EXPECT_EQ(MergePatch(target, json::parse(c.patch)), json::parse(c.want)) << c.patch;
}

TEST(RemoteValidationTest, Limits) {
  // Starts from a default config and lets the case change just the fields it is about, so one
  // limit is tested at a time.
  auto make = [](auto change) {
    RemoteConfig r;
    change(r);
    return r;
  };
  // One list at the limit of 2000 and one just past it; the entries are valid, so only their
  // number can be refused.
  std::vector<std::string> many(2000, "a.example");
  std::vector<std::string> too_many(2001, "a.example");
  // The limit holds for each list by itself: in "count before content" the lists have 1 and 2001
  // entries, and the error speaks of 2001, not 2002. That case also shows that sizes are checked
  // before any entry is read. Markers are measured without the blanks around them, so "  ab  "
  // counts as 2 and is too short, although the error quotes it as given.
  struct Case {
    std::string what;
    RemoteConfig r;
    std::string error;
  } cases[] = {
      {"empty", RemoteConfig{}, ""},
      {"api hosts", make([](RemoteConfig& r) {
         r.api_hosts = {"1.2.3.4", "::1", "api.example"};
       }),
       ""},
      {"bad api host", make([](RemoteConfig& r) { r.api_hosts = {"api example"}; }),
       "api host \"api example\" is neither an IP nor a hostname"},
      {"2000 suffixes", make([&](RemoteConfig& r) { r.direct_domain_suffix = many; }), ""},
      {"2001 suffixes", make([&](RemoteConfig& r) { r.proxy_domain_suffix = too_many; }),
       "2001 routing entries, over 2000"},
      {"2001 api hosts", make([&](RemoteConfig& r) { r.api_hosts = too_many; }), "2001 routing entries, over 2000"},
      {"count before content", make([&](RemoteConfig& r) {
         r.direct_domain_suffix = {"bad domain"};
         r.proxy_ip_cidr = std::vector<std::string>(2001, "10.0.0.0/8");
       }),
       "2001 routing entries, over 2000"},
      {"leading point", make([](RemoteConfig& r) { r.direct_domain_suffix = {".cn"}; }), "invalid domain \".cn\""},
      {"bare address", make([](RemoteConfig& r) { r.direct_ip_cidr = {"10.0.0.1"}; }), "invalid CIDR \"10.0.0.1\""},
      {"host bits set", make([](RemoteConfig& r) {
         r.proxy_ip_cidr = {"10.0.0.1/8", "2001:db8::1/64"};
       }),
       ""},
      {"21 markers", make([](RemoteConfig& r) { r.refused_markers = std::vector<std::string>(21, "refused"); }),
       "21 markers, over 20"},
      {"short marker", make([](RemoteConfig& r) { r.unreachable_markers = {"  ab  "}; }),
       "marker \"  ab  \" must be 4 to 200 characters"},
      {"200-byte marker", make([](RemoteConfig& r) { r.unreachable_markers = {std::string(200, 'm')}; }), ""},
      {"201-byte marker", make([](RemoteConfig& r) { r.unreachable_markers = {std::string(201, 'm')}; }),
       "marker \"" + std::string(201, 'm') + "\" must be 4 to 200 characters"},
      {"after 20", make([](RemoteConfig& r) { r.unreachable_after = 20; }), ""},
      {"after 21", make([](RemoteConfig& r) { r.unreachable_after = 21; }), "unreachable_after 21 over 20"},
      {"window 5", make([](RemoteConfig& r) { r.window_seconds = 5; }), ""},
      {"window 600", make([](RemoteConfig& r) { r.window_seconds = 600; }), ""},
      {"window 4", make([](RemoteConfig& r) { r.window_seconds = 4; }), "window_seconds 4 outside 5\u2013600"},
      {"window 601", make([](RemoteConfig& r) { r.window_seconds = 601; }), "window_seconds 601 outside 5\u2013600"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateRemote(&c.r).Text(), c.error) << c.what;
  // A null pointer means there is no remote config, which is valid.
  EXPECT_EQ(ValidateRemote(nullptr).Text(), "");
}

// A document with the rule layout of the shipped templates.
jsontext::RawObject Doc(std::string dns_rules, std::string route_rules) {
  // The rules are passed as JSON text and the sections stay raw text in the result, so a test can
  // also check how an untouched member was written.
  auto doc = jsontext::ParseRawObject("{\"dns\":{\"servers\":[],\"rules\":" + dns_rules +
                                      "},\"route\":{\"final\":\"proxy\",\"rules\":" + route_rules + "}}");
  // A broken literal in a test shows up here, before the document is used.
  EXPECT_TRUE(doc.ok()) << doc.error().Text();
  return *doc;
}

// Returns the parsed rules, so comparisons ignore blanks and key order but still see the order of
// the rules.
json Rules(const jsontext::RawObject& doc, const std::string& section) {
  return json::parse(json::parse(doc.at(section)).dump()).at("rules");
}

// The host by which ApplyRouting finds the rule to extend with further API hosts. The test
// documents spell it out and must match it.
constexpr const char* kApi = "api.tamrik.test";

TEST(RoutingTest, RulesGoBeforeTheAnchorAndApiHostsJoinTheApiRule) {
  // The anchor is the rule that names geosite-cn, once as a plain string and once inside an array,
  // and both forms must be found. The API rule likewise has its domain as a string in dns and as
  // an array in route.
  auto doc =
      Doc(R"([{"domain":"api.tamrik.test","server":"dns_direct"},{"rule_set":"geosite-cn","server":"dns_direct"}])",
          R"([{"action":"sniff"},{"rule_set":["geoip-cn","geosite-cn"],"outbound":"direct"},)"
          R"({"domain":["x.test",5,"api.tamrik.test"],"outbound":"direct"}])");
  RemoteConfig r;
  r.api_hosts = {"api2.test", "1.2.3.4", kApi, "2001:db8::1", "::ffff:5.6.7.8"};
  r.direct_domain_suffix = {"cn"};
  r.direct_ip_cidr = {"10.0.0.0/8"};
  r.proxy_domain_suffix = {"blocked.test"};
  r.proxy_ip_cidr = {"8.8.8.0/24"};
  ASSERT_FALSE(ApplyRouting(doc, &r, kApi));

  // Only names matter for dns: the API addresses and both CIDR lists leave no rule here. The
  // single domain string has become an array to take the second host.
  EXPECT_EQ(Rules(doc, "dns"), json::parse(R"([
    {"domain":["api.tamrik.test","api2.test"],"server":"dns_direct"},
    {"domain_suffix":["cn"],"server":"dns_direct"},
    {"domain_suffix":["blocked.test"],"server":"dns_proxy"},
    {"rule_set":"geosite-cn","server":"dns_direct"}])"));
  // The new rules stand between sniff and the anchor, direct before proxy, because the first match
  // decides. The API addresses get a rule of their own right after the API rule, as /32 or /128.
  // The stray 5 in its domain list is gone.
  EXPECT_EQ(Rules(doc, "route"), json::parse(R"([
    {"action":"sniff"},
    {"domain_suffix":["cn"],"outbound":"direct"},
    {"ip_cidr":["10.0.0.0/8"],"outbound":"direct"},
    {"domain_suffix":["blocked.test"],"outbound":"proxy"},
    {"ip_cidr":["8.8.8.0/24"],"outbound":"proxy"},
    {"rule_set":["geoip-cn","geosite-cn"],"outbound":"direct"},
    {"domain":["x.test","api.tamrik.test","api2.test"],"outbound":"direct"},
    {"ip_cidr":["1.2.3.4/32","2001:db8::1/128","5.6.7.8/32"],"outbound":"direct"}])"));
  // Keys of the re-encoded section come out in byte order; its other members keep their text.
  EXPECT_EQ(doc.at("route").substr(0, 17), "{\"final\":\"proxy\",");
}

TEST(RoutingTest, MissingAnchorOrApiRule) {
  // Neither section has an anchor, so the suffix rule is left out without an error. The API rule
  // exists only in route, so only there do the additional hosts appear.
  auto doc = Doc(R"([{"server":"dns_direct"}])", R"([{"domain":"api.tamrik.test","outbound":"direct"}])");
  RemoteConfig r;
  r.direct_domain_suffix = {"cn"};
  r.api_hosts = {"9.9.9.9", "other.test"};
  ASSERT_FALSE(ApplyRouting(doc, &r, kApi));
  EXPECT_EQ(Rules(doc, "dns"), json::parse(R"([{"server":"dns_direct"}])"));
  EXPECT_EQ(Rules(doc, "route"), json::parse(R"([
    {"domain":["api.tamrik.test","other.test"],"outbound":"direct"},
    {"ip_cidr":["9.9.9.9/32"],"outbound":"direct"}])"));
}

TEST(RoutingTest, NothingToAddLeavesTheDocumentAlone) {
  // The document has neither dns nor route, so a call that touched the sections would return an
  // error. Success shows that null and a config with markers only return before that.
  jsontext::RawObject doc = {{"outbounds", "[]"}};
  RemoteConfig markers_only;
  markers_only.refused_markers = {"refused"};
  EXPECT_FALSE(ApplyRouting(doc, nullptr, kApi));
  EXPECT_FALSE(ApplyRouting(doc, &markers_only, kApi));
  EXPECT_EQ(doc.size(), 1u);
}

TEST(RoutingTest, SectionErrors) {
  RemoteConfig r;
  // One routing entry is needed, as without any the sections would not be parsed and no error
  // could arise.
  r.proxy_domain_suffix = {"a.test"};
  // A missing member is parsed as empty text, hence "unexpected end of JSON input". The dns
  // section is dealt with before route: the second case gets through dns and fails at the missing
  // route.
  struct Case {
    std::string doc, error;
  } cases[] = {
      {R"({"route":{"rules":[]}})", "parse template dns: unexpected end of JSON input"},
      {R"({"dns":{"rules":[]}})", "parse template route: unexpected end of JSON input"},
      {R"({"dns":{},"route":{"rules":[]}})", "parse template dns.rules: unexpected end of JSON input"},
      {R"({"dns":[],"route":{"rules":[]}})", "parse template dns: json: cannot unmarshal array into an object"},
      {R"({"dns":{"rules":[1]},"route":{"rules":[]}})",
       "parse template dns.rules: json: cannot unmarshal number into an object"},
  };
  for (const auto& c : cases) {
    auto doc = jsontext::ParseRawObject(c.doc);
    // The outer document must parse, so that the error compared next comes from ApplyRouting.
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(ApplyRouting(*doc, &r, kApi).Text(), c.error) << c.doc;
  }
}

}  // namespace
}  // namespace corvane
