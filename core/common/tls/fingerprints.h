// The browsers the fingerprinted client copies: their ClientHello specs,
// the names configurations use for them, and the two identifiers fixed
// once per process ("random" and "randomized").
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/result.h"
#include "core/common/tls/hello_spec.h"

namespace quorlane::tlsengine {

// Chrome 133: post-quantum hybrid share, certificate compression with
// brotli, ALPS on its new code point, a GREASE ECH, and the extension
// order shuffled for every connection.
const HelloSpec& Chrome133();
const HelloSpec& Firefox120();
const HelloSpec& Edge85();
const HelloSpec& Safari16();
const HelloSpec& Browser360();
const HelloSpec& QQBrowser11();
const HelloSpec& IOS14();
const HelloSpec& Android11();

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
const HelloSpec& SpecFor(const FingerprintId& id);
// A hello generated from a seed: the same seed gives the same hello. It
// always offers TLS 1.3 and never puts P-256 first among the key shares.
HelloSpec RandomizedSpec(const std::array<uint8_t, 32>& seed);

}  // namespace quorlane::tlsengine
