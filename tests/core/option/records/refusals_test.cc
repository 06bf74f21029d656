// What the records refuse, and the type-specific decoders.
#include <gtest/gtest.h>

#include "core/option/direct.h"
#include "core/protocol/shadowsocks/options/shadowsocks.h"
#include "tests/core/option/records/record_test_util.h"

namespace quorlane::option {
namespace {

using testing::ReadDNSServer;
using testing::ReadEntry;
using testing::ReadError;

// Expected text for a direct outbound entry that sets an override address or an override port. The
// two literals join into one string before the comparison, so the space that ends the first one is
// part of the text.
constexpr const char* kOverrideRemoved =
    "destination override fields in direct outbound are deprecated in quorlane 1.11.0 and removed in quorlane "
    "1.13.0, use route options instead";

// ReadError wraps each entry as the only item of its list, reads that document and returns the
// error text. An entry that is wrongly accepted gives "", which differs from every expected text
// here. The number cases sit just past the range of their field: 65536 is one above the uint16
// maximum of 65535, and 256 is one above the uint8 maximum of 255.
TEST(ComponentRecords, RefuseKeysAndValuesTheyDoNotHold) {
  struct Case {
    const char* name;
    const char* list;
    // Raw JSON of one entry, placed between the brackets unchanged. In the base64 cases the
    // reported position counts from zero: "not base64!" breaks at its space, index 3, while "YWJ"
    // ends at index 2, so 3 is where the missing fourth character would be.
    const char* entry;
    // The full text, compared for equality. A value that may be single or a list can fail both
    // ways, and then both reasons appear: for the TUN address the array is no string, and its item
    // 5 is no string either.
    const char* error;
  } cases[] = {
      {"users is an array, not a listable value", "inbounds",
       R"({"type":"socks","users":{"Username":"u","Password":"p"}})",
       "json: cannot unmarshal object into field users of type array"},
      {"a Shadowsocks key the ShadowsocksR inbound lacks", "inbounds",
       R"({"type":"shadowsocksr","method":"aes-128-gcm","obfs":"plain"})", "json: unknown field \"obfs\""},
      {"block takes no keys", "outbounds", R"({"type":"block","detour":"x"})", "json: unknown field \"detour\""},
      {"the WireGuard outbound takes no keys", "outbounds", R"({"type":"wireguard","private_key":"k"})",
       "json: unknown field \"private_key\""},
      {"a key of another protocol", "outbounds", R"({"type":"vmess","server":"a","flow":"x"})",
       "json: unknown field \"flow\""},
      {"a key of the outbound side on an inbound", "inbounds", R"({"type":"trojan","server":"a"})",
       "json: unknown field \"server\""},
      {"a dial key on a listening inbound", "inbounds", R"({"type":"mixed","connect_timeout":"5s"})",
       "json: unknown field \"connect_timeout\""},
      {"auth is base64", "outbounds", R"({"type":"hysteria","server":"a","auth":"not base64!"})",
       "illegal base64 data at input byte 3"},
      {"auth of a user is base64", "inbounds", R"({"type":"hysteria","users":[{"auth":"YWJ"}]})",
       "illegal base64 data at input byte 3"},
      {"an address where a prefix is due", "inbounds", R"({"type":"tun","address":["172.19.0.1/30", 5]})",
       "(json: cannot unmarshal array into value of type string | json: cannot unmarshal number 5 into value of "
       "type string)"},
      {"a selector without a list", "outbounds", R"({"type":"selector","outbounds":"a"})",
       "json: cannot unmarshal string into field outbounds of type array"},
      {"a port out of range", "outbounds", R"({"type":"trojan","server":"a","server_port":65536})",
       "json: cannot unmarshal number 65536 into field server_port of type uint16"},
      {"an unknown wildcard mode", "inbounds", R"({"type":"shadowtls","wildcard_sni":"some"})",
       "unknown wildcard SNI value: some"},
      {"an endpoint without port", "endpoints", R"({"type":"tailscale","relay_server_static_endpoints":["192.0.2.1"]})",
       "invalid address and port \"192.0.2.1\": missing port"},
      {"an IPv6 endpoint without brackets", "endpoints",
       R"({"type":"tailscale","relay_server_static_endpoints":["2001:db8::1:80"]})",
       "invalid address and port \"2001:db8::1:80\": IPv6 address without brackets"},
      {"legacy keys where the listen group is embedded", "inbounds", R"({"type":"socks","sniff":true})",
       "legacy inbound fields are deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, checkout "
       "migration: https://quorlane.invalid/migration/#migrate-legacy-inbound-fields-to-rule-actions"},
      {"a service key of the listen group's name", "services", R"({"type":"oom-killer","listen":"::"})",
       "json: unknown field \"listen\""},
      // The direct outbound's own decoder.
      {"direct override address", "outbounds", R"({"type":"direct","override_address":"1.1.1.1"})", kOverrideRemoved},
      {"direct override port", "outbounds", R"({"type":"direct","override_port":53})", kOverrideRemoved},
      {"direct unknown key before the override check", "outbounds", R"({"type":"direct","override_port":53,"bogus":1})",
       "json: unknown field \"bogus\""},
      {"direct type mismatch", "outbounds", R"({"type":"direct","proxy_protocol":256})",
       "json: cannot unmarshal number 256 into field proxy_protocol of type uint8"},
      // The resolved service's own decoder is strict too.
      {"resolved unknown key", "services", R"({"type":"resolved","listen_port":53,"server":"x"})",
       "json: unknown field \"server\""},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all failing cases, each by its
  // name.
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.list, c.entry), c.error) << c.name;
}

// These keys are refused by name although the rest of the entry is valid: the round-trip table
// holds the same UDP server without the extra key, and there it reads. ReadDNSServer decodes the
// bare entry through the DNS server registry, so no surrounding document is involved.
TEST(ComponentRecords, FieldsOutsideJSONAreNeverRead) {
  for (const char* key : {"LegacyAddressResolver", "Legacy", "LegacyStrategy", "LegacyClientSubnet"}) {
    std::string entry = std::string(R"({"type":"udp","server":"8.8.8.8",")") + key + R"(":"x"})";
    auto r = ReadDNSServer(entry);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error().Text(), std::string("json: unknown field \"") + key + "\"");
  }
}

// The type name shadowsocksr is registered with the Shadowsocks inbound record, which is why the
// table above expects "obfs" to be an unknown key for it.
TEST(ComponentRecords, ShadowsocksRInboundReadsAsShadowsocks) {
  auto r = ReadEntry("inbounds",
                     R"({"type":"shadowsocksr","tag":"ssr","listen_port":8388,"method":"aes-128-gcm","password":"p"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto* options = r->inbounds[0].OptionsAs<ShadowsocksInboundOptions>();
  // OptionsAs gives a null pointer when the entry holds another record type, so the test has to
  // stop here before the fields are used.
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->listen_port, 8388);
  EXPECT_EQ(options->method, "aes-128-gcm");
  EXPECT_EQ(options->password, "p");
}

TEST(DirectOutbound, AcceptsUnsetOverridesAndReadsItsDialKeys) {
  auto r = ReadEntry("outbounds",
                     R"({"type":"direct","override_port":0,"override_address":"","detour":"d","proxy_protocol":1})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto* options = r->outbounds[0].OptionsAs<DirectOutboundOptions>();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->detour, "d");
  EXPECT_EQ(options->proxy_protocol, 1);
  // An entry with nothing but its type reads too.
  EXPECT_EQ(ReadError("outbounds", R"({"type":"direct"})"), "");
}

}  // namespace
}  // namespace quorlane::option
