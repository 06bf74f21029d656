// The shared records: key order, what is left out when written back, the
// legacy inbound keys and the group accessors.
#include <gtest/gtest.h>

#include "core/option/dialer.h"
#include "core/option/listen.h"
#include "core/option/multiplex.h"
#include "core/option/server.h"
#include "core/option/tls.h"
#include "tests/core/option/codec_test_util.h"

namespace quorlane::option {
namespace {

using codec_text::Read;
using codec_text::Write;

// A component record that embeds two groups, as the per-type records do.
struct SampleOutbound : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string password;
  template <class V>
  void Fields(V& v) {
    // Key order in the written text comes from the order of these calls, not from the order of the
    // base classes: dialer keys, then server and server_port, then password, then tls. Moving one
    // call changes the exact strings expected by the tests below.
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("password", password);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
  }
};

// Embeds the listen group alone, so that ListenOptionsWrapper holds for this record and fails for
// SampleOutbound.
struct SampleInbound : ListenOptions {
  std::string users;
  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
  }
};

TEST(ServerOptions, BuildsAddressOrDomainAndAlwaysWritesBothKeys) {
  // Brackets come off when they enclose an IP address: "[2001:db8::1]" builds 2001:db8::1, while
  // "[example]" keeps its brackets and counts as a domain. An empty server is neither an IP nor a
  // domain, yet Build still carries the port.
  struct Case {
    const char* server;
    bool is_ip;
    const char* addr;
    bool is_domain;
  } cases[] = {
      {"[2001:db8::1]", true, "2001:db8::1", false}, {"2001:db8::1", true, "2001:db8::1", false},
      {"10.0.0.1", true, "10.0.0.1", false},         {"example", false, "example", true},
      {"[example]", false, "[example]", true},       {"", false, "", false},
  };
  for (const auto& c : cases) {
    ServerOptions s{c.server, 443};
    auto addr = s.Build();
    EXPECT_EQ(addr.IsIP(), c.is_ip) << c.server;
    EXPECT_EQ(addr.AddrString(), c.addr) << c.server;
    EXPECT_EQ(addr.Port(), 443) << c.server;
    EXPECT_EQ(s.ServerIsDomain(), c.is_domain) << c.server;
  }
  // Both keys appear even at their defaults, unlike listen_port in the listen group, which
  // disappears at 0.
  EXPECT_EQ(Write(ServerOptions{}), R"({"server":"","server_port":0})");
}

TEST(ListenOptions, ZeroPortLeftOutAndUdpFragmentFalseKept) {
  // The document mixes values that look alike but are written differently. Port 0 is dropped as if
  // absent, while udp_fragment is an optional, so an explicit false is kept apart from a missing
  // key and survives. The bare number 30 is read as seconds and comes back as "30s".
  SampleInbound in;
  ASSERT_EQ(Read(R"({"listen":"127.0.0.1","listen_port":0,"udp_fragment":false,"udp_timeout":30,"users":"u"})", in),
            "");
  ASSERT_TRUE(in.udp_fragment.has_value());
  EXPECT_FALSE(*in.udp_fragment);
  EXPECT_EQ(Write(in), R"({"listen":"127.0.0.1","udp_fragment":false,"udp_timeout":"30s","users":"u"})");
  // With no keys given, the optionals stay unset and the record is written as an empty object.
  SampleInbound absent;
  ASSERT_EQ(Read(R"({})", absent), "");
  EXPECT_FALSE(absent.udp_fragment.has_value());
  EXPECT_FALSE(absent.listen.has_value());
  EXPECT_EQ(Write(absent), "{}");
}

TEST(ListenOptions, LegacyInboundKeysAreSeen) {
  // One legacy key per document, so a key that LegacySet overlooks fails on its own and is named
  // by the streamed text.
  const char* legacy[] = {
      R"({"sniff":true})",
      R"({"sniff_override_destination":true})",
      R"({"sniff_timeout":"1s"})",
      R"({"domain_strategy":"ipv4_only"})",
      R"({"udp_disable_domain_unmapping":true})",
  };
  for (const char* doc : legacy) {
    SampleInbound in;
    ASSERT_EQ(Read(doc, in), "") << doc;
    EXPECT_TRUE(in.LegacySet()) << doc;
  }
  SampleInbound plain;
  // Presence of a legacy key is not enough to count. A "sniff" of false and a "domain_strategy" of
  // "as_is" leave the record as if the keys had not been given, so LegacySet goes by the stored
  // values.
  ASSERT_EQ(Read(R"({"listen_port":1080,"sniff":false,"domain_strategy":"as_is"})", plain), "");
  EXPECT_FALSE(plain.LegacySet());
  // Checked at compile time: a break in the concept stops the build of this test rather than
  // failing a run.
  static_assert(ListenOptionsWrapper<SampleInbound>);
  static_assert(!ListenOptionsWrapper<SampleOutbound>);
}

TEST(SharedGroups, TakeAndReplaceTouchOnlyTheGroup) {
  SampleInbound in;
  in.users = "kept";
  ListenOptions group;
  group.listen_port = 8080;
  group.sniff = true;
  // Replaces the whole listen part at once; users belongs to the record outside that part and has
  // to survive.
  in.ReplaceListenOptions(group);
  EXPECT_EQ(in.users, "kept");
  // Taking the group leaves it in place despite the method's name: the sniff flag set through the
  // group is still seen by LegacySet on the next line.
  EXPECT_EQ(in.TakeListenOptions().listen_port, 8080);
  EXPECT_TRUE(in.LegacySet());

  SampleOutbound out;
  out.password = "p";
  ServerOptions server{"s", 1};
  out.ReplaceServerOptions(server);
  DialerOptions dialer;
  dialer.detour = "d";
  out.ReplaceDialerOptions(dialer);
  OutboundTLSOptions tls;
  tls.enabled = true;
  out.ReplaceOutboundTLSOptions(tls);
  // As with the listen group, the Take calls do not empty the record, which is why the Write at
  // the end still shows detour, server and tls.
  EXPECT_EQ(out.TakeServerOptions(), server);
  EXPECT_EQ(out.TakeDialerOptions().detour, "d");
  ASSERT_TRUE(out.TakeOutboundTLSOptions().has_value());
  // The password was set first but is written third, since Fields decides the order and not the
  // assignments. Dialer and server keys lie flat in the object, while the TLS record sits under
  // its own "tls" key.
  EXPECT_EQ(Write(out), R"({"detour":"d","server":"s","server_port":1,"password":"p","tls":{"enabled":true}})");
}

TEST(DialerOptions, ReadsEveryValueKindAndWritesInDeclarationOrder) {
  // The keys are given out of order on purpose, with server ahead of detour and fallback_delay
  // ahead of domain_strategy near the end, so that the write below proves its order is not copied
  // from the input.
  SampleOutbound out;
  const char* doc = R"({"server":"[::1]","server_port":443,"detour":"up","inet4_bind_address":"10.0.0.2",
    "routing_mark":"0x10","connect_timeout":"5s","udp_fragment":true,"domain_resolver":"local",
    "network_strategy":"fallback","network_type":["wifi","ethernet"],"fallback_network_type":"cellular",
    "fallback_delay":"300ms","domain_strategy":"prefer_ipv6","password":"x"})";
  ASSERT_EQ(Read(doc, out), "");
  // The text "0x10" is parsed as hexadecimal, giving 16, and is written back in hexadecimal form.
  EXPECT_EQ(out.routing_mark.value, 16u);
  ASSERT_TRUE(out.domain_resolver.has_value());
  // A plain string for domain_resolver fills the server of a nested record, and that record is
  // written as the plain string again.
  EXPECT_EQ(out.domain_resolver->server, "local");
  EXPECT_EQ(out.network_type.size(), 2u);
  EXPECT_EQ(Write(out),
            R"({"detour":"up","inet4_bind_address":"10.0.0.2","routing_mark":"0x10","connect_timeout":"5s",)"
            R"("udp_fragment":true,"domain_resolver":"local","network_strategy":"fallback",)"
            R"("network_type":["wifi","ethernet"],"fallback_network_type":"cellular","fallback_delay":"300ms",)"
            R"("domain_strategy":"prefer_ipv6","server":"[::1]","server_port":443,"password":"x"})");
  // The embedding record's strictness applies to the groups' keys.
  SampleOutbound strict;
  EXPECT_EQ(Read(R"({"server":"a","bogus":1})", strict), "json: unknown field \"bogus\"");
  SampleOutbound lenient;
  // The last argument turns strict reading off, and the unknown key is then skipped without an
  // error.
  EXPECT_EQ(Read(R"({"server":"a","bogus":1})", lenient, false), "");
  // A value type's own error ends decoding with its text.
  EXPECT_EQ(Read(R"({"network_strategy":"fast"})", strict), "unknown network strategy: fast");
}

TEST(TLSOptions, OneOrManyValuesAndBase64Hashes) {
  // Several keys here accept one value or a list. The single "h2" becomes a one-element list and
  // is written bare again, while the two curves stay an array. Curve names are read in either case
  // but written in one spelling, so "p256" returns as "P256".
  InboundTLSOptions in;
  ASSERT_EQ(Read(R"({"enabled":true,"alpn":"h2","curve_preferences":["p256","X25519"],
    "client_authentication":"require-any","client_certificate_public_key_sha256":"AAECAw==",
    "reality":{"enabled":true,"handshake":{"server":"example.com","server_port":443},"short_id":"ab"}})",
                 in),
            "");
  ASSERT_EQ(in.client_certificate_public_key_sha256.size(), 1u);
  // The length has to be passed because the expected bytes begin with a zero; built from the
  // literal alone, the string would end there and be empty.
  EXPECT_EQ(in.client_certificate_public_key_sha256[0].bytes, std::string("\0\1\2\3", 4));
  EXPECT_EQ(in.curve_preferences[0], CurvePreference::kP256);
  ASSERT_TRUE(in.reality.has_value());
  EXPECT_EQ(in.reality->handshake.server, "example.com");
  EXPECT_EQ(Write(in),
            R"({"enabled":true,"alpn":"h2","curve_preferences":["P256","X25519"],)"
            R"("client_authentication":"require-any","client_certificate_public_key_sha256":"AAECAw==",)"
            R"("reality":{"enabled":true,"handshake":{"server":"example.com","server_port":443},"short_id":"ab"}})");

  // For a key that takes one value or a list, the error joins both attempts: the single value
  // first, then the array. "AAECAw" has six characters and lacks its padding, so decoding stops at
  // byte 6. In "A===" the padding starts after one character, so it stops at byte 1. The
  // authentication key takes no list and reports its plain error.
  struct Case {
    const char* doc;
    const char* error;
  } errors[] = {
      {R"({"client_certificate_public_key_sha256":"AAECAw"})",
       "(illegal base64 data at input byte 6 | json: cannot unmarshal string into value of type array)"},
      {R"({"client_certificate_public_key_sha256":["A==="]})",
       "(json: cannot unmarshal array into value of type string | illegal base64 data at input byte 1)"},
      {R"({"client_authentication":"maybe"})", "unknown client authentication type: maybe"},
  };
  for (const auto& c : errors) {
    InboundTLSOptions bad;
    EXPECT_EQ(Read(c.doc, bad), c.error) << c.doc;
  }
}

TEST(Base64Bytes, RoundTripsEveryLength) {
  std::string bytes;
  // At the top of pass n the string holds n bytes, so lengths 0 to 7 are covered, and with them
  // each remainder modulo 3: no padding, two padding signs and one. The bytes from 0xF0 up also
  // show that values above 127 survive where char is signed.
  for (int n = 0; n < 8; ++n) {
    auto back = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, bytes);
    bytes += static_cast<char>(0xF0 + n);
  }
  // In order: a lone character, padding too short, data inside the padding, padding too long, data
  // after the padded end, a character outside the alphabet, and padding too long again.
  const char* bad[] = {"A", "AB=", "AB=C", "ABC==", "AB==AB==", "*AAA", "AA==="};
  for (const char* text : bad) EXPECT_FALSE(DecodeBase64(text).ok()) << text;
  // A line break inside the text is skipped, so this decodes to the same four bytes as "AAECAw==".
  EXPECT_EQ(*DecodeBase64("AAEC\nAw=="), std::string("\0\1\2\3", 4));
}

TEST(MultiplexOptions, BrutalIsOptional) {
  OutboundMultiplexOptions m;
  ASSERT_EQ(Read(R"({"enabled":true,"protocol":"h2mux","max_streams":8,"brutal":{"enabled":true,"up_mbps":100}})", m),
            "");
  // Asserted before the dereference below, since reading through an empty optional is undefined.
  ASSERT_TRUE(m.brutal.has_value());
  EXPECT_EQ(m.brutal->up_mbps, 100);
  EXPECT_EQ(Write(m), R"({"enabled":true,"protocol":"h2mux","max_streams":8,"brutal":{"enabled":true,"up_mbps":100}})");
  InboundMultiplexOptions in;
  EXPECT_EQ(Write(in), "{}");
}

}  // namespace
}  // namespace quorlane::option
