// The browsers the fingerprinted client copies: their ClientHello profiles,
// the names configurations use for them, and the two identifiers fixed
// once per process ("random" and "randomized").
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.h"
#include "core/common/tls/hello_profile.h"

namespace quorlane::tlsengine {

// Chrome 133: post-quantum hybrid share, certificate compression with
// brotli, ALPS on its new code point, a GREASE ECH, and the extension
// order shuffled for every connection.
const HelloProfile& Chrome133();
const HelloProfile& Firefox120();
const HelloProfile& Edge85();
const HelloProfile& Safari16();
const HelloProfile& Browser360();
const HelloProfile& QQBrowser11();
const HelloProfile& IOS14();
const HelloProfile& Android11();

// The hello of the standard client when the engine has to speak for it
// (Encrypted Client Hello, which OpenSSL lacks): a plain TLS 1.3 and 1.2
// hello with no browser's GREASE, its ECH slot carrying the real extension.
const HelloProfile& StandardProfile();

// A fingerprint: the client and version it copies, and for the generated
// hello its seed.
struct FingerprintId {
  std::string client;
  std::string version;
  std::optional<std::array<uint8_t, 32>> seed;
  bool operator==(const FingerprintId& o) const {
    return client == o.client && version == o.version && seed == o.seed;
  }
};

// The identifier of a configuration's "fingerprint" name (exact, case
// sensitive; empty is "chrome"), or "unknown uTLS fingerprint: <name>".
Result<FingerprintId> LookupFingerprint(std::string_view name);
// The hello an identifier sends.
const HelloProfile& ProfileFor(const FingerprintId& id);
// A hello generated from a seed: the same seed gives the same hello. It
// always offers TLS 1.3 and never puts P-256 first among the key shares.
HelloProfile RandomizedProfile(const std::array<uint8_t, 32>& seed);

}  // namespace quorlane::tlsengine
