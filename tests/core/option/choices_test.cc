// Values with two forms and the typed choices chosen by a "type" key.
#include <gtest/gtest.h>

#include "core/option/acme.h"
#include "core/option/derp.h"
#include "core/option/domain_resolve.h"
#include "core/option/hysteria2_masquerade.h"
#include "core/option/udp_over_tcp.h"
#include "core/option/v2ray_transport.h"
#include "tests/core/option/codec_test_util.h"

namespace quorlane::option {
namespace {

using codec_text::Read;
using codec_text::Write;

// A missing version counts as 2, so both collapse to plain true when written. Version 1 needs the
// object form, or reading the text back would turn it into 2.
TEST(UDPOverTCPOptions, BoolOrObjectWrittenAsBoolForDefaultVersions) {
  struct Case {
    const char* json;
    const char* written;
    const char* error;
  } cases[] = {
      {"true", "true", ""},
      {R"({"enabled":true})", "true", ""},
      {R"({"enabled":true,"version":2})", "true", ""},
      {R"({"enabled":true,"version":1})", R"({"enabled":true,"version":1})", ""},
      {R"({"enabled":true,"extra":1})", "", "json: unknown field \"extra\""},
      {R"("yes")", "", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    UDPOverTCPOptions u;
    // Read returns the error text and an empty string on success, so one comparison covers good
    // and bad rows.
    EXPECT_EQ(Read(c.json, u), c.error) << c.json;
    if (!*c.error) {
      EXPECT_EQ(Write(u), c.written) << c.json;
    }
  }
}

// A bare string is short for an object with only a server, and that short form is written back
// whenever nothing else is set. An explicit "rewrite_ttl":0 counts as set and keeps the object
// form. Unknown keys are ignored here even though Read is strict by default. An empty string is
// accepted and written as {}, while an object with other options but no server is refused.
TEST(DomainResolveOptions, TagOrObject) {
  struct Case {
    const char* json;
    const char* server;
    const char* written;
    const char* error;
  } cases[] = {
      {R"("local")", "local", R"("local")", ""},
      {R"("")", "", "{}", ""},
      {R"({"server":"dns","unknown":1})", "dns", R"("dns")", ""},
      {R"({"server":"dns","strategy":"ipv4_only","rewrite_ttl":0})", "dns",
       R"({"server":"dns","strategy":"ipv4_only","rewrite_ttl":0})", ""},
      {R"({"server":"dns","client_subnet":"1.2.3.0/24"})", "dns", R"({"server":"dns","client_subnet":"1.2.3.0/24"})",
       ""},
      {R"({"strategy":"prefer_ipv4"})", "", "", "empty domain_resolver.server"},
      {R"({"server":"dns","strategy":"fast"})", "", "", "unknown domain strategy: fast"},
      {"1", "", "", "json: cannot unmarshal number 1 into value of type object"},
  };
  for (const auto& c : cases) {
    DomainResolveOptions d;
    EXPECT_EQ(Read(c.json, d), c.error) << c.json;
    if (*c.error) continue;
    EXPECT_EQ(d.server, c.server) << c.json;
    EXPECT_EQ(Write(d), c.written) << c.json;
  }
}

TEST(V2RayTransportOptions, TypeChoosesTheRecord) {
  V2RayTransportOptions t;
  ASSERT_EQ(Read(R"({"type":"ws","path":"/p","headers":{"Host":"h"},"max_early_data":2048})", t), "");
  EXPECT_EQ(t.websocket_options.path, "/p");
  EXPECT_EQ(t.websocket_options.max_early_data, 2048u);
  EXPECT_EQ(Write(t), R"({"type":"ws","path":"/p","headers":{"Host":"h"},"max_early_data":2048})");
  // The same variable is read again on purpose: the text written next must hold the new type's
  // fields alone, with nothing left from the "ws" read.
  ASSERT_EQ(Read(R"({"type":"grpc","service_name":"s","idle_timeout":"15s"})", t), "");
  EXPECT_EQ(Write(t), R"({"type":"grpc","service_name":"s","idle_timeout":"15s"})");
  ASSERT_EQ(Read(R"({"type":"quic"})", t), "");
  EXPECT_EQ(Write(t), R"({"type":"quic"})");

  // Keys are checked against the chosen record, not against all transports together:
  // "service_name" is valid for grpc but unknown for ws, and quic takes no "path". Durations need
  // a unit, so "5" fails.
  struct Case {
    const char* json;
    const char* error;
  } errors[] = {
      {R"({"type":"ws","service_name":"x"})", "json: unknown field \"service_name\""},
      {R"({})", "unknown transport type: "},
      {R"({"type":"tcp"})", "unknown transport type: tcp"},
      {R"({"type":"quic","path":"/"})", "json: unknown field \"path\""},
      {R"({"type":"http","idle_timeout":"5"})", R"(time: missing unit in duration "5")"},
      {R"(["ws"])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : errors) {
    V2RayTransportOptions bad;
    EXPECT_EQ(Read(c.json, bad), c.error) << c.json;
  }
  V2RayTransportOptions unset;
  // Writing tells an unset type ("missing") from an unrecognised one, while reading {} reports an
  // unknown type with an empty name.
  EXPECT_EQ(Write(unset), "error: missing transport type");
  unset.type = "tcp";
  EXPECT_EQ(Write(unset), "error: unknown transport type: tcp");
}

// In the string form the URL's scheme chooses the type: https keeps the whole URL for "proxy", and
// file keeps only the path as the directory. The scheme matches in any case, as "FILE:" shows. The
// string is not restored on writing: the typed object comes out instead.
TEST(Hysteria2Masquerade, URLTextOrObject) {
  Hysteria2Masquerade m;
  ASSERT_EQ(Read(R"("https://example.com/a?b")", m), "");
  EXPECT_EQ(m.type, "proxy");
  EXPECT_EQ(m.proxy_options.url, "https://example.com/a?b");
  EXPECT_EQ(Write(m), R"({"type":"proxy","url":"https://example.com/a?b"})");
  ASSERT_EQ(Read(R"("FILE:///var/www")", m), "");
  EXPECT_EQ(m.type, "file");
  EXPECT_EQ(m.file_options.directory, "/var/www");
  ASSERT_EQ(Read(R"({"type":"string","status_code":404,"content":"no"})", m), "");
  EXPECT_EQ(m.string_options.status_code, 404);
  EXPECT_EQ(Write(m), R"({"type":"string","status_code":404,"content":"no"})");

  // A bare path has no scheme, so "/var/www" is refused with an empty scheme name and is not taken
  // as a directory.
  struct Case {
    const char* json;
    const char* error;
  } errors[] = {
      {R"("ftp://example.com")", "unknown masquerade URL scheme: ftp"},
      {R"("/var/www")", "unknown masquerade URL scheme: "},
      {R"({"type":"redirect"})", "unknown masquerade type: redirect"},
      {R"({"type":"file","url":"x"})", "json: unknown field \"url\""},
  };
  for (const auto& c : errors) {
    Hysteria2Masquerade bad;
    EXPECT_EQ(Read(c.json, bad), c.error) << c.json;
  }
  Hysteria2Masquerade bad_url;
  // rfind with position 0 tests for a prefix, so the parser's own wording after it is not pinned.
  EXPECT_EQ(Read(R"("http://[::1")", bad_url).rfind("invalid masquerade URL: ", 0), 0u);
  // Unlike the transport options, an unset type is reported here as unknown with an empty name.
  EXPECT_EQ(Write(Hysteria2Masquerade{}), "error: unknown masquerade type: ");
}

TEST(ACMEDNS01ChallengeOptions, ProviderChoosesTheRecord) {
  ACMEDNS01ChallengeOptions a;
  ASSERT_EQ(Read(R"({"provider":"cloudflare","api_token":"t"})", a), "");
  EXPECT_EQ(a.cloudflare_options.api_token, "t");
  EXPECT_EQ(Write(a), R"({"provider":"cloudflare","api_token":"t"})");
  EXPECT_EQ(Read(R"({"provider":"route53"})", a), "unknown provider type: route53");
  EXPECT_EQ(Read(R"({"api_token":"t"})", a), "unknown provider type: ");
  // "api_token" was accepted for cloudflare above; each provider checks keys against its own
  // record.
  EXPECT_EQ(Read(R"({"provider":"alidns","api_token":"t"})", a), "json: unknown field \"api_token\"");
  // A missing provider has two messages: "unknown" with an empty name when read, "missing" when
  // written.
  EXPECT_EQ(Write(ACMEDNS01ChallengeOptions{}), "error: missing provider type");
}

TEST(DERPValues, BothFormsReadAndWriteBack) {
  DERPVerifyClientURLOptions url;
  ASSERT_EQ(Read(R"("https://verify.example:8443/x")", url), "");
  EXPECT_TRUE(url.ServerIsDomain());
  EXPECT_EQ(Write(url), R"("https://verify.example:8443/x")");
  // "bogus" is dropped without an error even in a strict read. The detour does not fit the string
  // form, so the object is written.
  ASSERT_EQ(Read(R"({"url":"http://10.0.0.1/","detour":"d","bogus":1})", url), "");
  EXPECT_FALSE(url.ServerIsDomain());
  EXPECT_EQ(Write(url), R"({"url":"http://10.0.0.1/","detour":"d"})");
  // Brackets and port must not make an IPv6 literal pass for a domain name.
  url.url = "http://[::1]:80/";
  EXPECT_FALSE(url.ServerIsDomain());

  DERPSTUNListenOptions stun;
  // A bare number is the port and also switches the listener on; with nothing else set it is
  // written back as a number.
  ASSERT_EQ(Read("3478", stun), "");
  EXPECT_TRUE(stun.enabled);
  EXPECT_EQ(stun.listen_port, 3478);
  EXPECT_EQ(Write(stun), "3478");
  ASSERT_EQ(Read(R"({"enabled":true,"listen":"::","listen_port":3478})", stun), "");
  EXPECT_TRUE(stun.enabled);
  // A listen address forces the object form, whose first key is written "Enabled" although
  // "enabled" was read.
  EXPECT_EQ(Write(stun), R"({"Enabled":true,"listen":"::","listen_port":3478})");
  // Ports above 65535 are refused rather than wrapped; 70000 would otherwise become 4464.
  EXPECT_EQ(Read("70000", stun), "json: cannot unmarshal number 70000 into value of type uint16");
}

}  // namespace
}  // namespace quorlane::option
