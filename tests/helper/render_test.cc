/*
 * Checks the way from a template to the final core config. ExpandTemplate fills in the directories
 * as text, then RenderConfig parses the result, turns the outbound with the proxy tag into a
 * selector followed by one outbound per gateway, and applies the remote's routing entries. The
 * prototype's settings are the base of each gateway outbound, with the gateway's own fields and
 * patch laid over them. The expected values also fix which parts of the text survive unchanged,
 * and a last test covers the masking of passwords.
 */
#include "helper/render.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "helper/remote.h"

namespace corvane {
namespace {

using nlohmann::json;

// The prototype stands between two other outbounds, so its place in the list can be checked. The
// number 1.50, the keys in reverse order and the characters <, & and > would show any needless
// re-encoding of a section nobody changes.
const char kTemplate[] = R"({
  "log": {"level": "info", "output": "{{WORK_DIR}}/core.log"},
  "inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": 2080}],
  "outbounds": [
    {"type": "direct", "tag": "direct"},
    {"type": "trojan", "tag": "proxy", "server": "x", "server_port": 1, "password": "",
     "tls": {"enabled": true, "server_name": "x"}, "multiplex": {"enabled": false}},
    {"type": "block", "tag": "block", "password": "template-secret"}
  ],
  "route": {"rules": [{"rule_set": "geosite-cn", "outbound": "direct"}], "final": "proxy"},
  "dns": {"rules": [{"rule_set": "geosite-cn", "server": "dns_direct"}]},
  "experimental": {"zeta": 1.50, "alpha": "<a&b>"}
})";

// Leaves line, sni and outbound_patch empty; tests that need them set them on the result.
GatewaySpec Gw(std::string tag, std::string address, uint32_t port, std::string password) {
  GatewaySpec g;
  g.tag = std::move(tag);
  g.address = std::move(address);
  g.port = port;
  g.password = std::move(password);
  return g;
}

TEST(ExpandTemplateTest, EveryPlaceholderEscaped) {
  EXPECT_EQ(ExpandTemplate("{{WORK_DIR}}|{{WORK_DIR}}|{{GEO_DIR}}|{{WORK_DIR}}", "/w", "/g"), "/w|/w|/g|/w");
  EXPECT_EQ(ExpandTemplate("\"{{WORK_DIR}}/x\"", "C:\\Program Data\\\"Q\"<&>\n", "g"),
            "\"C:/Program Data/\\\"Q\\\"\\u003c\\u0026\\u003e\\n/x\"");
  // An empty second argument means the geo directory below the work directory; otherwise the given
  // one is used as it is.
  EXPECT_EQ(GeoDirFor("/var/lib/corvane", ""), "/var/lib/corvane/geo");
  EXPECT_EQ(GeoDirFor("/var/lib/corvane", "/srv/geo"), "/srv/geo");
}

TEST(RenderConfigTest, SelectorAndGatewayOutbounds) {
  GatewaySpec a = Gw("de-1", "1.2.3.4", 443, "pa");
  GatewaySpec b = Gw("de-2", "gw.example.com", 8443, "");
  // A line replaces the tag in the output: this gateway is selected below as de-2, but its
  // outbound and the selector's default are named Germany.
  b.line = "Germany";
  b.sni = "cdn.example.net";
  // The patch touches each kind of change: type is replaced, alpn joins the tls object without
  // removing server_name, null removes multiplex, and flow is new.
  b.outbound_patch = R"({"type":"vless","tls":{"alpn":["h2"]},"multiplex":null,"flow":"xtls-rprx-vision"})";
  auto out = RenderConfig(ExpandTemplate(kTemplate, "/w", "/w/geo"), {a, b}, "de-2", nullptr, "proxy");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  json doc = json::parse(*out);
  // The selector takes over the tag proxy, so rules and final that point there keep working. The
  // gateways follow it in place of the prototype and ahead of block. The first one has no sni and
  // keeps the template's server_name x.
  EXPECT_EQ(doc["outbounds"], json::parse(R"([
    {"type":"direct","tag":"direct"},
    {"type":"selector","tag":"proxy","outbounds":["de-1","Germany"],"default":"Germany",
     "interrupt_exist_connections":false},
    {"type":"trojan","tag":"de-1","server":"1.2.3.4","server_port":443,"password":"pa",
     "tls":{"enabled":true,"server_name":"x"},"multiplex":{"enabled":false}},
    {"type":"vless","tag":"Germany","server":"gw.example.com","server_port":8443,"password":"",
     "tls":{"enabled":true,"server_name":"cdn.example.net","alpn":["h2"]},"flow":"xtls-rprx-vision"},
    {"type":"block","tag":"block","password":"template-secret"}])"));
  EXPECT_EQ(doc["log"]["output"], "/w/core.log");

  // Re-encoded parts have keys in byte order; untouched values keep their text.
  EXPECT_EQ(out->substr(0, 8), "{\"dns\":{");
  // Blanks are dropped and <, & and > are escaped, but 1.50 does not become 1.5 and zeta stays
  // ahead of alpha.
  EXPECT_NE(out->find("\"experimental\":{\"zeta\":1.50,\"alpha\":\"\\u003ca\\u0026b\\u003e\"}"), std::string::npos);
  EXPECT_NE(out->find("{\"default\":\"Germany\",\"interrupt_exist_connections\":false,"), std::string::npos);
  EXPECT_NE(out->find("\"route\":{\"rules\":[{\"rule_set\":\"geosite-cn\",\"outbound\":\"direct\"}],"),
            std::string::npos);
}

TEST(RenderConfigTest, DefaultMemberAndSni) {
  const char* no_tls = R"({"outbounds":[{"type":"trojan","tag":"gw"}]})";
  GatewaySpec a = Gw("a", "1.1.1.1", 1, "x"), b = Gw("b", "2.2.2.2", 2, "y");
  a.sni = "s.example";
  b.line = "L";
  // The selection may be a tag or a line: both b and L lead to L. An empty or unknown selection
  // falls back to the first gateway instead of failing.
  struct Case {
    std::string selection, want;
  } cases[] = {{"", "a"}, {"nothing", "a"}, {"b", "L"}, {"L", "L"}, {"a", "a"}};
  for (const auto& c : cases) {
    auto out = RenderConfig(no_tls, {a, b}, c.selection, nullptr, "gw");
    ASSERT_TRUE(out.ok()) << out.error().Text();
    json doc = json::parse(*out);
    EXPECT_EQ(doc["outbounds"][0]["default"], c.want) << c.selection;
    // Gateway a has an sni, yet no tls object is made up for it when the prototype has none.
    EXPECT_FALSE(doc["outbounds"][1].contains("tls")) << "without tls the sni is not used";
  }
}

TEST(RenderConfigTest, PrototypeLastPutsGatewaysAtTheEnd) {
  auto out = RenderConfig(R"({"outbounds":[{"tag":"direct"},null,{"tag":"proxy","tls":{}}]})",
                          {Gw("a", "1.1.1.1", 1, "")}, "", nullptr, "proxy");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  json obs = json::parse(*out)["outbounds"];
  // The null entry passes through untouched: direct, null, the selector and the one gateway make
  // four.
  ASSERT_EQ(obs.size(), 4u);
  EXPECT_TRUE(obs[1].is_null());
  EXPECT_EQ(obs[2]["type"], "selector");
  EXPECT_EQ(obs[3]["tag"], "a");
}

TEST(RenderConfigTest, RoutingAdditionsApply) {
  RemoteConfig r;
  r.proxy_domain_suffix = {"blocked.test"};
  auto out = RenderConfig(kTemplate, {Gw("a", "1.1.1.1", 1, "")}, "", &r, "proxy");
  ASSERT_TRUE(out.ok()) << out.error().Text();
  json doc = json::parse(*out);
  // The anchor was the first rule in both sections, so the added rule is now at index 0.
  EXPECT_EQ(doc["route"]["rules"][0], json::parse(R"({"domain_suffix":["blocked.test"],"outbound":"proxy"})"));
  EXPECT_EQ(doc["dns"]["rules"][0], json::parse(R"({"domain_suffix":["blocked.test"],"server":"dns_proxy"})"));
}

TEST(RenderConfigTest, Errors) {
  std::vector<GatewaySpec> one = {Gw("a", "1.1.1.1", 1, "")};
  RemoteConfig bad_remote;
  bad_remote.window_seconds = 1;
  // A CIDR adds nothing to the dns rules, but a template without dns still fails in the last case,
  // since that section is parsed either way.
  RemoteConfig routing;
  routing.direct_ip_cidr = {"10.0.0.0/8"};
  struct Case {
    // The texts fix that the template is strict JSON, without comments or trailing commas. In "no
    // prototype" the tag is an array holding "proxy", which does not count as the tag.
    std::string what, text;
    std::vector<GatewaySpec> gateways;
    const RemoteConfig* remote;
    std::string error;
  } cases[] = {
      {"no gateways", kTemplate, {}, nullptr, "no gateways given"},
      {"bad remote", kTemplate, one, &bad_remote, "window_seconds 1 outside 5\u2013600"},
      {"comment", "{\n  // proxy-mode template\n  \"outbounds\": []\n}", one, nullptr,
       "parse template: invalid character '/' looking for beginning of object key string"},
      {"trailing comma", "{\"outbounds\": [],}", one, nullptr,
       "parse template: invalid character '}' looking for beginning of object key string"},
      {"no outbounds", "{}", one, nullptr, "parse template outbounds: unexpected end of JSON input"},
      {"outbounds not objects", "{\"outbounds\":[\"proxy\"]}", one, nullptr,
       "parse template outbounds: json: cannot unmarshal string into an object"},
      {"no prototype", "{\"outbounds\":[{\"tag\":\"direct\"},{\"tag\":[\"proxy\"]}]}", one, nullptr,
       "template has no outbound tagged \"proxy\" to use as the gateway prototype"},
      {"routing without sections", "{\"outbounds\":[{\"tag\":\"proxy\"}]}", one, &routing,
       "parse template dns: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto out = RenderConfig(c.text, c.gateways, "", c.remote, "proxy");
    EXPECT_EQ(out.ok() ? "" : out.error().Text(), c.error) << c.what;
  }
}

TEST(RedactPasswordsTest, EveryPasswordAtAnyDepth) {
  // The empty password is masked like the others, so the output does not tell whether one was set.
  auto out = RedactPasswords(
      R"({"inbounds":[{"users":[{"name":"u","password":"p1"}]}],"outbounds":[{"password":""},{"tag":"d"}]})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"inbounds":[{"users":[{"name":"u","password":"***"}]}],"outbounds":[{"password":"***"},{"tag":"d"}]})");
}

}  // namespace
}  // namespace corvane
