/*
 * Reads whole configuration documents and writes them back, checking the exact error texts on one
 * side and the exact output on the other. Reading takes the record types from registries held in
 * the context, so most tests pass a context with registries, and one passes a bare context to see
 * what is missing. A further test registers its own record type to reach checks that depend on an
 * embedded group of keys. Writing is checked against a fixed text and then by reading the output
 * again.
 */
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/include/registry.h"
#include "core/option/listen.h"
#include "core/option/options.h"
#include "tests/core/option/records/record_test_util.h"

namespace quorlane::option {
namespace {

using testing::Registries;

// Folds the result into one text, where the empty string means that the document was accepted.
// Cases can then be compared in one line, and success can be checked in the same way as failure.
std::string ReadError(std::string_view doc, const Context& ctx = Registries()) {
  auto r = ReadConfigDocument(ctx, doc);
  return r.ok() ? std::string() : r.error().Text();
}

TEST(ReadConfigDocument, RefusesWhatTheDocumentCannotHold) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    // A view and not a plain pointer, because the last row has a NUL byte inside the document.
    // With the sv literal the length covers the bytes after it; a C string would end there and the
    // document would look valid.
    std::string_view doc;
    const char* error;
  } cases[] = {
      {"top-level key", R"({"bogus": 1})", "json: unknown field \"bogus\""},
      {"log key", R"({"log": {"level": "info", "colour": true}})", "json: unknown field \"colour\""},
      {"route key", R"({"route": {"final": "x", "finals": "y"}})", "json: unknown field \"finals\""},
      {"geoip key", R"({"route": {"geoip": {"path": "a", "url": "b"}}})", "json: unknown field \"url\""},
      {"cache file key", R"({"experimental": {"cache_file": {"enabled": true, "size": 1}}})",
       "json: unknown field \"size\""},
      {"debug key", R"({"experimental": {"debug": {"listen": ":1", "gc": 1}}})", "json: unknown field \"gc\""},
      {"record key", R"({"outbounds": [{"type": "block", "server": "x"}]})", "json: unknown field \"server\""},
      {"Tag spelled differently", R"({"outbounds": [{"type": "block", "Tag": "b"}]})", "json: unknown field \"Tag\""},
      {"unknown inbound", R"({"inbounds": [{"type": "TUN"}]})", "unknown inbound type: TUN"},
      {"inbound without type", R"({"inbounds": [{"tag": "a"}]})", "unknown inbound type: "},
      {"unknown outbound", R"({"outbounds": [{"type": "vpn"}]})", "unknown outbound type: vpn"},
      {"empty outbound type", R"({"outbounds": [{"type": ""}]})", "unknown outbound type: "},
      {"unknown endpoint", R"({"endpoints": [{"type": "direct"}]})", "unknown endpoint type: direct"},
      {"unknown service", R"({"services": [{"type": "ntp"}]})", "unknown service type: ntp"},
      {"dns outbound", R"({"outbounds": [{"type": "dns", "tag": "dns-out"}]})",
       "dns outbound is deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, use rule actions instead"},
      {"entry is no object", R"({"outbounds": [["block"]]})", "json: cannot unmarshal array into value of type object"},
      {"untagged inbound beside \"0\"", R"({"inbounds": [{"type": "tun"}, {"type": "tun", "tag": "0"}]})",
       "duplicate inbound tag: 0"},
      {"inbound check first",
       R"({"inbounds": [{"type": "tun", "tag": "a"}, {"type": "tun", "tag": "a"}], "outbounds": [{"type": "block", "tag": "a"}, {"type": "block", "tag": "a"}]})",
       "duplicate inbound tag: a"},
      {"untagged outbound and endpoint", R"({"outbounds": [{"type": "block"}], "endpoints": [{"type": "wireguard"}]})",
       "duplicate outbound/endpoint tag: 0"},
      {"type mismatch", R"({"route": {"final": 5}})",
       "json: cannot unmarshal number 5 into field final of type string"},
      {"bytes after a NUL", "{\"log\": {}}\0garbage"sv,
       "parse error: syntax error while parsing value - unexpected NUL byte; expected end of input: row 1, column 11"},
  };
  // Tags are checked after filling in the index for untagged entries: the first untagged inbound
  // counts as "0" and collides with an explicit "0". Outbounds and endpoints share one set of
  // tags, so the first untagged entry of each kind collides too. Type names and keys are matched
  // with their case, so "TUN" and "Tag" are both refused.
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.doc), c.error) << c.name;
}

TEST(ReadConfigDocument, AcceptsSharedTagsAcrossKindsAndComments) {
  const char* doc = R"(# leading comment
  // another
  {
    "inbounds": [{"type": "tun", "tag": "a"}],
    /* spanning
       lines */
    "outbounds": [{"type": "block", "tag": "a"}, {"type": "block", "tag": "x # not a comment"}]
  } // a comment after the document
  )";
  auto r = ReadConfigDocument(Registries(), doc);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->outbounds.size(), 2u);
  // A # inside a string is data. Stripping comments without tracking strings would cut this tag
  // short and break the JSON.
  EXPECT_EQ(r->outbounds[1].tag, "x # not a comment");
  // The stored raw text is the document after its comments were removed, so it need not equal the
  // input.
  EXPECT_EQ(r->RawMessage.find("leading"), std::string::npos);
}

// Each record kind looks up its own registry, so one missing registry affects the documents that
// use that kind. Outbounds say "options registry" where the other three kinds say "fields
// registry".
TEST(ReadConfigDocument, NeedsTheRegistriesInTheContext) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {R"({"inbounds": [{"type": "tun"}]})", "missing inbound fields registry in context"},
      {R"({"outbounds": [{"type": "block"}]})", "missing outbound options registry in context"},
      {R"({"endpoints": [{"type": "wireguard"}]})", "missing endpoint fields registry in context"},
      {R"({"services": [{"type": "resolved"}]})", "missing service fields registry in context"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.doc, Context::Background()), c.error) << c.doc;
}

// A record that embeds the listen group, registered by the test itself.
struct ListeningOptions : ListenOptions {
  std::string name;
  template <class V>
  void Fields(V& v) {
    v.Field("name", name);
    // Embedding puts the listen keys on the same level as "name", which is why a document can give
    // "listen_port" directly in the record.
    v.Embed(static_cast<ListenOptions&>(*this));
  }
};

TEST(ReadConfigDocument, LegacyInboundKeysAreRefusedWhereTheListenGroupIsEmbedded) {
  // Starts from an empty registry context instead of Registries(), so that the test's own type is
  // the one available. The two adapter registries must be registered before the first read below.
  Context ctx = service::ContextWithRegistry(Context::Background());
  auto inbounds = std::make_shared<adapter::InboundRegistry>();
  inbounds->RegisterStub<ListeningOptions>("listening", "never built");
  service::Register<option::InboundOptionsRegistry>(ctx, inbounds);
  auto outbounds = std::make_shared<adapter::OutboundRegistry>();
  // The same struct is registered as an outbound as well, since the refusal of legacy keys has a
  // different text for each kind.
  outbounds->RegisterStub<ListeningOptions>("listening", "never built");
  service::Register<option::OutboundOptionsRegistry>(ctx, outbounds);

  // The control case: ordinary listen keys are accepted, so the refusals below are caused by the
  // legacy keys and not by the registration.
  EXPECT_EQ(ReadError(R"({"inbounds": [{"type": "listening", "listen_port": 80, "name": "n"}]})", ctx), "");
  std::string inbound = ReadError(R"({"inbounds": [{"type": "listening", "sniff": true}]})", ctx);
  // Compares the text up to the start of the link, which leaves the target of the link free to
  // change.
  EXPECT_TRUE(
      inbound.starts_with("legacy inbound fields are deprecated in quorlane 1.11.0 and removed in quorlane "
                          "1.13.0, checkout migration: https://"))
      << inbound;
  EXPECT_EQ(ReadError(R"({"outbounds": [{"type": "listening", "domain_strategy": "ipv4_only"}]})", ctx),
            "legacy inbound fields are deprecated in quorlane 1.11.0 and removed in quorlane 1.13.0, use rule "
            "actions instead");
}

// The input has its sections and keys out of order on purpose, and the output must follow the
// declaration order. The false "timestamp", the empty "rules" list and the unknown "whatever" key
// disappear. The "certificate" object stays as {}, and the untagged outbound gets no tag, although
// its index stands in for one during the duplicate check.
TEST(WriteConfigDocument, DeclarationOrderWithEmptyKeysLeftOut) {
  const char* doc = R"({
    "experimental": {"cache_file": {"path": "c.db", "enabled": true}},
    "outbounds": [{"tag": "b", "type": "block"}, {"type": "block"}],
    "log": {"timestamp": false, "level": "info"},
    "certificate": {"store": "", "whatever": 1},
    "route": {"final": "b", "rules": []}
  })";
  Context ctx = Registries();
  auto r = ReadConfigDocument(ctx, doc);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The empty store reads as "system" and is left out again on writing, so the default is visible
  // in the parsed tree but not in the output.
  EXPECT_EQ(r->certificate->store, "system");
  auto out = WriteConfigDocument(ctx, *r);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out,
            R"({"log":{"level":"info"},"certificate":{},"outbounds":[{"type":"block","tag":"b"},{"type":"block"}],)"
            R"("route":{"final":"b"},"experimental":{"cache_file":{"enabled":true,"path":"c.db"}}})");
  // What was written reads back to the same tree.
  auto again = ReadConfigDocument(ctx, *out);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Writing the second tree gives the same text, so nothing is lost or added by repeated loading
  // and saving.
  EXPECT_EQ(*WriteConfigDocument(ctx, *again), *out);
}

}  // namespace
}  // namespace quorlane::option
