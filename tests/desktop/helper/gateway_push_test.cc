// vpn_set_gateways: decoding of the gateway records, the remote part built
// from the client configuration and the API addresses, and the request the
// helper receives.
#include "desktop/src/lib/gateway_push.h"

#include "tests/desktop/helper/fake_helper_process.h"

namespace tamrik::testing {
namespace {

Invocation Call(Json args) {
  Invocation call;
  call.command = "vpn_set_gateways";
  call.args = std::move(args);
  return call;
}

// Builds a complete gateway record of seven fields and lays `patch` over it, so a case spells out
// only what differs. A patch of port 0 keeps the other six fields; a key the record lacks, such as
// `unknown`, is added.
Json Full(Json patch = Json::object()) {
  Json gateway = {
      {"tag", "de-1"},     {"address", "gw.example"},      {"port", 443}, {"password", "pw"}, {"sni", "sni.example"},
      {"line", "Germany"}, {"outbound_patch", "{\"x\":1}"}};
  for (auto& [key, value] : patch.items()) {
    // The marker string removes a field. Null can't serve for that, as it is itself a value under
    // test: a null `line` must give a type error, whereas an absent `line` is accepted.
    if (value.is_string() && value == "<absent>") {
      gateway.erase(key);
    } else {
      gateway[key] = value;
    }
  }
  return gateway;
}

TEST(DecodeGateways, AcceptsObjectsAndArraysByTheRules) {
  struct Case {
    Json entry;
    std::string error;  // empty: accepted
  };
  // The port is checked as a u32, not as a TCP port: 0, 70000 and 4294967295 pass and 4294967296
  // fails. Nothing is converted, so 443.0 and the string 443 are refused. `line` and
  // `outbound_patch` may be left out while `sni` may not, an unknown key is ignored, and the array
  // form takes its values by position, with 5 to 7 elements.
  const Case cases[] = {
      {Full(), ""},
      {Full({{"line", "<absent>"}, {"outbound_patch", "<absent>"}}), ""},
      {Full({{"port", 0}}), ""},
      {Full({{"port", 70000}}), ""},
      {Full({{"port", 4294967295u}}), ""},
      {Full({{"unknown", [] { return Json::array(); }()}}), ""},
      {Json::array({"t", "a", 1, "p", "s"}), ""},
      {Json::array({"t", "a", 1, "p", "s", "l", "o"}), ""},
      {Full({{"line", nullptr}}), "invalid type: null, expected a string (field `line` of struct GatewayInput)"},
      {Full({{"port", 443.0}}),
       "invalid type: floating point `443.0`, expected u32 (field `port` of struct GatewayInput)"},
      {Full({{"port", "443"}}), "invalid type: string \"443\", expected u32 (field `port` of struct GatewayInput)"},
      {Full({{"port", -1}}), "invalid value: integer `-1`, expected u32 (field `port` of struct GatewayInput)"},
      {Full({{"port", 4294967296u}}),
       "invalid value: integer `4294967296`, expected u32 (field `port` of struct GatewayInput)"},
      {Full({{"sni", "<absent>"}}), "missing field `sni`"},
      {Full({{"tag", 7}}), "invalid type: integer `7`, expected a string (field `tag` of struct GatewayInput)"},
      {Json::array({"t", "a", 1, "p"}), "invalid length 4, expected struct GatewayInput with 5 to 7 elements"},
      {Json::array({"t", "a", 1, "p", "s", "l", "o", "x"}),
       "invalid length 8, expected struct GatewayInput with 5 to 7 elements"},
      {"de-1", "invalid type: string \"de-1\", expected struct GatewayInput"},
  };
  for (const Case& c : cases) {
    // One bad entry fails the whole list.
    auto got = DecodeGateways(Call({{"gateways", {Full(), c.entry}}}));
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.entry << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok()) << c.entry;
      EXPECT_EQ(got.error().Text(), "invalid args `gateways` for command `vpn_set_gateways`: " + c.error);
    }
  }
  // The shortest array holds tag, address, port, password and sni in that order. `line` has no
  // element then and reads as an empty string.
  auto arrays = DecodeGateways(Call({{"gateways", {Json::array({"t", "a", 8443, "p", "s"})}}}));
  ASSERT_TRUE(arrays.ok());
  EXPECT_EQ((*arrays)[0].port(), 8443u);
  EXPECT_EQ((*arrays)[0].line(), "");
  EXPECT_EQ(DecodeGateways(Call(Json::object())).error().Text(),
            "invalid args `gateways` for command `vpn_set_gateways`: command vpn_set_gateways missing "
            "required key gateways");
}

TEST(BuildRemoteConfig, ReadsListsAndCountsLeniently) {
  // Of the five direct suffixes the number and the null are dropped, while the empty string and
  // the second cn stay, which leaves three in their order. The proxy suffixes are a string where a
  // list belongs and read as an empty list. The window, one above the u32 maximum of 4294967295,
  // reads as 0.
  const Json config = {{"routing",
                        {{"direct", {{"domain_suffix", {"cn", 5, nullptr, "", "cn"}}, {"ip_cidr", {"10.0.0.0/8"}}}},
                         {"proxy", {{"domain_suffix", "not a list"}}}}},
                       {"detection",
                        {{"refused_markers", {"refused"}},
                         {"unreachable_markers", {"timeout", "reset"}},
                         {"unreachable_after", 3},
                         {"window_seconds", 4294967296u}}}};
  const auto remote = BuildRemoteConfig(config, {});
  EXPECT_EQ(std::vector<std::string>(remote.direct_domain_suffix().begin(), remote.direct_domain_suffix().end()),
            (std::vector<std::string>{"cn", "", "cn"}));
  EXPECT_EQ(remote.direct_ip_cidr_size(), 1);
  EXPECT_EQ(remote.proxy_domain_suffix_size(), 0);
  EXPECT_EQ(remote.proxy_ip_cidr_size(), 0);
  EXPECT_EQ(remote.refused_markers_size(), 1);
  EXPECT_EQ(remote.unreachable_markers_size(), 2);
  EXPECT_EQ(remote.unreachable_after(), 3u);
  EXPECT_EQ(remote.window_seconds(), 0u);

  // A count of the wrong kind becomes 0 and raises no error. That includes 3.0: a floating-point
  // value isn't taken as a count even when it is whole.
  for (const Json& count : {Json(3.5), Json(-1), Json("3"), Json(3.0), Json(nullptr)}) {
    EXPECT_EQ(BuildRemoteConfig({{"detection", {{"unreachable_after", count}}}}, {}).unreachable_after(), 0u) << count;
  }
  // The same leniency holds further up: `routing` as a string, or `direct` as an array, gives
  // empty lists.
  for (const Json& routing : {Json("x"), Json({{"direct", Json::array()}})}) {
    EXPECT_EQ(BuildRemoteConfig({{"routing", routing}}, {}).direct_domain_suffix_size(), 0) << routing;
  }
}

TEST(BuildRemoteConfig, ApiHostsAreTheAddressesHostsOnce) {
  // Seven addresses give three hosts. The further spellings of api.example.com differ in case,
  // port or path and fold into one lower-case name; the IPv6 host loses its brackets; the entry
  // that isn't a URL and the one without a host are skipped. The order is that of first
  // appearance. A null configuration counts as an empty one.
  const auto remote = BuildRemoteConfig(
      nullptr, {"https://API.Example.com", "https://api.example.com:8443/v1", "not a url", "https://[2001:db8::1]:443",
                "https://192.0.2.7", "mailto:x@example.com", "https://api.example.com/"});
  EXPECT_EQ(std::vector<std::string>(remote.api_hosts().begin(), remote.api_hosts().end()),
            (std::vector<std::string>{"api.example.com", "2001:db8::1", "192.0.2.7"}));
  EXPECT_EQ(remote.direct_domain_suffix_size(), 0);
  EXPECT_EQ(remote.unreachable_after(), 0u);
}

// Fills a single routing list and a single count, so the expected request also shows that the rest
// of the routing and detection values go out as empty lists and zeros.
class FixedSettings : public RemoteSettingsSource {
 public:
  Json ClientConfig() override {
    return {{"routing", {{"proxy", {{"ip_cidr", {"198.51.100.0/24"}}}}}}, {"detection", {{"window_seconds", 60}}}};
  }
  std::vector<std::string> ApiAddresses() override { return {"https://api.example.com"}; }
};

TEST(VpnSetGateways, SendsTheListSelectionFlagAndRemotePart) {
  TempDir dir;
  const std::string socket = dir.path() + "/helper.sock";
  ScopedEnv override("TAMRIK_HELPER_SOCKET", socket.c_str());
  FakeHelper fake(dir, socket, Json::object());
  ASSERT_TRUE(fake.ready());
  HelperClient helper;
  FixedSettings settings;

  // One gateway in each form in the same list. The null `selected` goes out as an empty string, as
  // do `line` and `outbound_patch`, for which the five-element array has no values.
  auto result = VpnSetGateways(helper, settings,
                               Call({{"gateways", {Full(), Json::array({"nl-1", "gw2.example", 8443, "pw2", ""})}},
                                     {"selected", nullptr},
                                     {"connect", true}}));
  EXPECT_TRUE(result.ok()) << result.error().Text();
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "/tamrik.TamrikControl/SetGateways");
  EXPECT_TRUE(SameJson(
      requests[0]["request"],
      Json::parse(
          R"({"gateways":[{"tag":"de-1","address":"gw.example","port":443,"password":"pw","sni":"sni.example","line":"Germany","outbound_patch":"{\"x\":1}"},)"
          R"({"tag":"nl-1","address":"gw2.example","port":8443,"password":"pw2","sni":"","line":"","outbound_patch":""}],)"
          R"("selected":"","connect":true,"remote":{"api_hosts":["api.example.com"],"direct_domain_suffix":[],)"
          R"("direct_ip_cidr":[],"proxy_domain_suffix":[],"proxy_ip_cidr":["198.51.100.0/24"],"refused_markers":[],)"
          R"("unreachable_markers":[],"unreachable_after":0,"window_seconds":60}})")))
      << requests[0]["request"];

  // Arguments are read in order; nothing is sent when one is wrong.
  fake.ClearRequests();
  EXPECT_EQ(VpnSetGateways(helper, settings, Call({{"gateways", Json::array()}, {"selected", "x"}})).error().Text(),
            "invalid args `connect` for command `vpn_set_gateways`: command vpn_set_gateways missing required "
            "key connect");
  // `selected` and `connect` are both wrong here; the error names `selected` because it is read
  // first.
  EXPECT_FALSE(VpnSetGateways(helper, settings, Call({{"gateways", Json::array()}, {"selected", 1}, {"connect", 1}}))
                   .error()
                   .Text()
                   .find("`selected`") == std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());

  fake.SetMethods(
      {{"/tamrik.TamrikControl/SetGateways", {{"error", {{"code", 3}, {"message", "no gateways given"}}}}}});
  // `selected` is left out without an error, so it is optional. The empty list isn't refused on
  // this side: it reaches the helper, whose message becomes the command's error as it is.
  EXPECT_EQ(VpnSetGateways(helper, settings, Call({{"gateways", Json::array()}, {"connect", false}})).error().Text(),
            "no gateways given");
}

}  // namespace
}  // namespace tamrik::testing
