// Encrypted Client Hello configuration lists, the choice of a usable
// configuration, server key records and the PEM blocks that carry them.
#include "core/common/tls/ech_config.h"

#include <gtest/gtest.h>

#include "core/common/tls/pem.h"

namespace quorlane::tlsengine::ech_config_test {
namespace {

// One ECHConfig of `version` with the given pieces, for cases that break
// one field at a time.
Bytes Config(uint16_t version, uint16_t kem, size_t key_size, std::vector<uint16_t> suites, std::string name,
             std::vector<uint16_t> extensions = {}) {
  Bytes out;
  Writer w(out);
  w.U16(version);
  const size_t contents = w.Begin(2);
  w.U8(7);
  w.U16(kem);
  const size_t pk = w.Begin(2);
  w.Put(Bytes(key_size, 9));
  w.End(pk);
  const size_t list = w.Begin(2);
  for (uint16_t v : suites) w.U16(v);
  w.End(list);
  w.U8(0);
  const size_t n = w.Begin(1);
  w.Put(ByteSpan(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  w.End(n);
  const size_t exts = w.Begin(2);
  for (uint16_t e : extensions) {
    w.U16(e);
    w.U16(0);
  }
  w.End(exts);
  w.End(contents);
  return out;
}

Bytes List(std::vector<Bytes> configs) {
  Bytes out;
  Writer w(out);
  const size_t m = w.Begin(2);
  for (const auto& c : configs) w.Put(c);
  w.End(m);
  return out;
}

const Bytes kGood = Config(kEchVersion, hpke::kKemX25519Sha256, 32, {1, 1}, "public.test");

TEST(EchConfigList, ParsesAndRefusesMalformedLists) {
  Bytes trailing = List({kGood});
  trailing.push_back(0);
  Bytes short_length = List({kGood});
  short_length[1] -= 1;
  Bytes cut = List({kGood});
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes list;
    bool ok;
  } cases[] = {
      {"one config", List({kGood}), true},
      {"another version is kept", List({Config(0xfe0a, 1, 3, {}, ""), kGood}), true},
      {"empty list", List({}), false},
      {"no bytes", {}, false},
      {"bytes after the list", trailing, false},
      {"list length short", short_length, false},
      {"config cut short", cut, false},
      {"suites not pairs", List({Config(kEchVersion, 0x20, 32, {1}, "a.test")}), false},
      {"no suites", List({Config(kEchVersion, 0x20, 32, {}, "a.test")}), false},
      {"empty public name", List({Config(kEchVersion, 0x20, 32, {1, 1}, "")}), false},
      {"empty public key", List({Config(kEchVersion, 0x20, 0, {1, 1}, "a.test")}), false},
      {"duplicate extension", List({Config(kEchVersion, 0x20, 32, {1, 1}, "a.test", {5, 5})}), false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseEchConfigList(c.list);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
  }
  auto two = ParseEchConfigList(List({Config(0xfe0a, 1, 3, {}, ""), kGood}));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].version, 0xfe0a);
  EXPECT_EQ((*two)[1].raw, kGood);
  EXPECT_EQ((*two)[1].public_name, "public.test");
  EXPECT_EQ((*two)[1].config_id, 7);
  // Written back byte for byte.
  EXPECT_EQ(MarshalEchConfigList(*two), List({Config(0xfe0a, 1, 3, {}, ""), kGood}));
}

TEST(EchConfigList, ChoosesTheFirstUsableConfig) {
  struct Case {
    const char* name;
    Bytes config;
  } unusable[] = {
      {"other version", Config(0xfe0a, 0x20, 32, {1, 1}, "a.test")},
      {"unknown KEM", Config(kEchVersion, 0x21, 56, {1, 1}, "a.test")},
      {"key of the wrong size", Config(kEchVersion, 0x20, 31, {1, 1}, "a.test")},
      {"no known suite", Config(kEchVersion, 0x20, 32, {1, 9, 9, 1}, "a.test")},
      {"mandatory extension", Config(kEchVersion, 0x20, 32, {1, 1}, "a.test", {0xfa00})},
      {"IPv4 public name", Config(kEchVersion, 0x20, 32, {1, 1}, "10.0.0.1")},
      {"hex IPv4 public name", Config(kEchVersion, 0x20, 32, {1, 1}, "a.0x1f")},
      {"public name with a space", Config(kEchVersion, 0x20, 32, {1, 1}, "a b.test")},
      {"public name with trailing dot", Config(kEchVersion, 0x20, 32, {1, 1}, "a.test.")},
  };
  for (const auto& c : unusable) {
    auto parsed = ParseEchConfigList(List({c.config}));
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(ChooseEchConfig(*parsed, nullptr), nullptr) << c.name;
    // Behind it, a usable one is taken.
    auto with_good = ParseEchConfigList(List({c.config, kGood}));
    ASSERT_TRUE(with_good.ok());
    hpke::Suite suite;
    const EchConfig* chosen = ChooseEchConfig(*with_good, &suite);
    ASSERT_NE(chosen, nullptr) << c.name;
    EXPECT_EQ(chosen->raw, kGood);
  }
  // An optional unknown extension is fine; the first known suite is taken.
  auto optional = ParseEchConfigList(List({Config(kEchVersion, 0x20, 32, {9, 9, 3, 3, 1, 1}, "a.test", {0x1a1a})}));
  ASSERT_TRUE(optional.ok());
  hpke::Suite suite;
  ASSERT_NE(ChooseEchConfig(*optional, &suite), nullptr);
  EXPECT_EQ(suite.kdf, 3);
  EXPECT_EQ(suite.aead, 3);
  EXPECT_EQ(suite.kem, 0x20);
}

TEST(EchKeys, RecordsAndTheirErrors) {
  const Bytes two = MarshalEchKeys({{Bytes(32, 1), kGood}, {Bytes(32, 2), kGood}});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: parses
  } cases[] = {
      {"two records", two, ""},
      {"nothing", {}, "empty ECH keys"},
      {"one length byte", {0}, "error parsing private key"},
      {"key cut short", {0, 4, 1, 2}, "error parsing private key"},
      {"no configuration", {0, 1, 7}, "error parsing config"},
      {"configuration cut short", Bytes(two.begin(), two.end() - 1), "error parsing config"},
  };
  for (const auto& c : cases) {
    auto keys = UnmarshalEchKeys(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(keys.ok()) << c.name;
      ASSERT_EQ(keys->size(), 2u);
      EXPECT_EQ((*keys)[1].private_key, Bytes(32, 2));
      EXPECT_EQ((*keys)[1].config, kGood);
    } else {
      ASSERT_FALSE(keys.ok()) << c.name;
      EXPECT_EQ(keys.error().Text(), c.error) << c.name;
    }
  }
}

TEST(Pem, DecodesTheFirstBlockOfAnyType) {
  const Bytes data = {0, 1, 2, 250, 251, 252, 253};
  const std::string block = EncodePem("ECH KEYS", data);
  std::string_view rest;
  auto got = DecodePem("leading text\n" + block + "after", &rest);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, "ECH KEYS");
  EXPECT_EQ(got->bytes, data);
  EXPECT_EQ(rest, "after");

  struct Case {
    const char* name;
    std::string text;
  } broken[] = {
      {"no end line", "-----BEGIN ECH KEYS-----\nAAEC\n"},
      {"end of another type", "-----BEGIN ECH KEYS-----\nAAEC\n-----END ECH CONFIGS-----\n"},
      {"bad base64", "-----BEGIN ECH KEYS-----\nAA*C\n-----END ECH KEYS-----\n"},
      {"unpadded base64", "-----BEGIN ECH KEYS-----\nAAE\n-----END ECH KEYS-----\n"},
      {"begin inside a line", "x-----BEGIN ECH KEYS-----\nAAEC\n-----END ECH KEYS-----\n"},
      {"nothing", ""},
  };
  for (const auto& c : broken) EXPECT_FALSE(DecodePem(c.text).has_value()) << c.name;
  // A broken block is passed over for a good one after it; CRLF lines read.
  std::string crlf = block;
  for (size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) crlf.insert(at, "\r");
  auto second = DecodePem("-----BEGIN X-----\n!!\n-----END X-----\n" + crlf);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->bytes, data);
}

}  // namespace
}  // namespace quorlane::tlsengine::ech_config_test
