// An inbound's Encrypted Client Hello keys: the "ECH KEYS" text from the
// options or a file, and every error with its text.
#include <gtest/gtest.h>

#include "core/common/tls/ech_config.h"
#include "core/common/tls/pem.h"
#include "core/transport/tls/ech.h"
#include "core/transport/tls/server.h"
#include "tests/core/common/tls/tls_test_util.h"

namespace quorlane::echserverkeystest {
namespace {

using tlsengine::Bytes;

// Builds two ECH key pairs, marshals them into one record sequence, and derives damaged variants
// of it. A table of edits then fills fresh inbound options, and each result of
// ParseECHServerConfig is checked for either two loaded keys or an expected error text. The end of
// the test sends options without keys through NewServerWithOptions, to show that the builder
// passes the parser's error on unchanged.
TEST(ECHServerKeys, TextsAndTheirErrors) {
  auto a = *tlsengine::GenerateEchKey(1, "public.test", tlsengine::hpke::kKemX25519Sha256, {{0x20, 1, 1}});
  auto b = *tlsengine::GenerateEchKey(2, "public.test", tlsengine::hpke::kKemP256Sha256, {{0x10, 1, 1}});
  const Bytes records = tlsengine::MarshalEchKeys({a, b});
  const std::string pem = tlsengine::EncodePem("ECH KEYS", records);
  // A record is a length-prefixed private key followed by its configuration, so dropping the last
  // byte damages the second configuration while both private keys still parse.
  Bytes cut = records;
  cut.pop_back();
  Bytes no_config = tlsengine::MarshalEchKeys({a});
  // The two bytes are a big-endian length of 32 for the private key appended next. The data ends
  // right after that key, so the parser fails on the configuration it expects there.
  no_config.insert(no_config.end(), {0, 32});
  no_config.insert(no_config.end(), b.private_key.begin(), b.private_key.end());
  // Both halves are well formed by themselves, so parsing gets past them and only the comparison
  // of key and configuration can fail.
  auto wrong_key = a;
  wrong_key.private_key = b.private_key;
  tlstest::TempDir dir;
  const std::string path = dir.Write("ech-keys.pem", pem);
  struct Case {
    const char* name;
    std::function<void(option::InboundECHOptions&)> edit;
    std::string error;  // empty: two keys load
  } cases[] = {
      {"one string", [&](auto& e) { e.key = {pem}; }, ""},
      {"two blocks: the first is read", [&](auto& e) { e.key = {pem + tlsengine::EncodePem("ECH KEYS", Bytes{1})}; }, ""},
      {"a file", [&](auto& e) { e.key_path = path; }, ""},
      {"neither", [](auto&) {}, "missing ECH keys"},
      {"unreadable file", [](auto& e) { e.key_path = "/nonexistent/keys.pem"; }, "read ECH keys: open /nonexistent/keys.pem"},
      {"configs block", [&](auto& e) { e.key = {tlsengine::EncodePem("ECH CONFIGS", records)}; },
       "parse ECH keys: invalid ECH keys pem"},
      {"no block", [](auto& e) { e.key = {"ECH KEYS"}; }, "parse ECH keys: invalid ECH keys pem"},
      {"record cut short", [&](auto& e) { e.key = {tlsengine::EncodePem("ECH KEYS", cut)}; },
       "parse ECH keys: parse ECH keys: error parsing config"},
      {"last record lacks its configuration", [&](auto& e) { e.key = {tlsengine::EncodePem("ECH KEYS", no_config)}; },
       "parse ECH keys: parse ECH keys: error parsing config"},
      {"private key cut short", [&](auto& e) { e.key = {tlsengine::EncodePem("ECH KEYS", Bytes{0, 9, 1})}; },
       "parse ECH keys: parse ECH keys: error parsing private key"},
      {"empty block", [&](auto& e) { e.key = {tlsengine::EncodePem("ECH KEYS", Bytes{})}; },
       "parse ECH keys: parse ECH keys: empty ECH keys"},
      {"key of another configuration",
       [&](auto& e) { e.key = {tlsengine::EncodePem("ECH KEYS", tlsengine::MarshalEchKeys({wrong_key}))}; },
       "parse ECH keys: ECH private key does not match its configuration"},
      {"legacy key after valid keys",
       [&](auto& e) {
         // The keys are valid here, so the legacy option is the only thing left to reject.
         e.key = {pem};
         e.pq_signature_schemes_enabled = true;
       },
       tls::kLegacyECHOptions},
      {"legacy key does not hide a key error",
       [&](auto& e) {
         // Both faults are present at once; the expected text shows that the key error is reported
         // first.
         e.key = {tlsengine::EncodePem("ECH KEYS", cut)};
         e.dynamic_record_sizing_disabled = true;
       },
       "parse ECH keys: parse ECH keys: error parsing config"},
  };
  for (const auto& c : cases) {
    option::InboundECHOptions o;
    o.enabled = true;
    c.edit(o);
    auto got = tls::ParseECHServerConfig(o);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
      ASSERT_EQ(got->keys->entries.size(), 2u) << c.name;
      // Id 2 belongs to `b`, so the entries keep the order in which they were marshalled.
      EXPECT_EQ(got->keys->entries[1].config.config_id, 2);
      EXPECT_EQ(got->key_path, o.key_path) << "a file is handed back to be watched";
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    // Only the start is compared, so an error may go on after the expected text, as a failed open
    // can with the system's reason.
    EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error) << c.name;
  }
  // The inbound builder reports the same errors.
  tlstest::Pki pki;
  option::InboundTLSOptions in;
  in.enabled = true;
  // A usable certificate and key leave the missing ECH keys as the reason for the failure.
  in.certificate_path = pki.leaf.cert_path;
  in.key_path = pki.leaf.key_path;
  in.ech = option::InboundECHOptions{};
  in.ech->enabled = true;
  auto server = tls::NewServerWithOptions({Context::Background(), nullptr, in, false});
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().Text(), "missing ECH keys");
}

}  // namespace
}  // namespace quorlane::echserverkeystest
