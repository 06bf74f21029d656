// The shape of a ClientHello, written byte for byte: the cipher suites,
// the extensions in order with their contents, and where GREASE values,
// padding and the per-connection shuffle go. A fingerprint is one of these
// (fingerprints.h); `BuildClientHello` turns it into the handshake message
// with the connection's random values and key shares.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/tls/key_share.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

// Stands for the connection's GREASE value in a list of cipher suites,
// groups, key shares or versions.
inline constexpr uint16_t kGrease = 0x0a0a;

inline constexpr uint16_t kTls12 = 0x0303;
inline constexpr uint16_t kTls13 = 0x0304;

enum class Ext : uint8_t {
  kGrease,             // an empty GREASE extension (first or second slot)
  kGreaseLast,         // the second GREASE extension, one byte of zero
  kServerName,         // 0, left out when there is no name
  kStatusRequest,      // 5, OCSP with empty lists
  kSupportedGroups,    // 10: `values`
  kEcPointFormats,     // 11: `bytes`
  kSignatureAlgorithms,  // 13: `values`
  kAlpn,               // 16: `strings` (replaced by the caller's list)
  kSct,                // 18
  kPadding,            // 21: BoringSSL's rule, pads a hello of 256..511 bytes to 512
  kExtendedMasterSecret,  // 23
  kRecordSizeLimit,    // 28: `values[0]`
  kCompressCertificate,  // 27: `values` (1 zlib, 2 brotli, 3 zstd)
  kDelegatedCredentials,  // 34: `values`
  kSessionTicket,      // 35, empty
  kPreSharedKeyModes,  // 45: `bytes`
  kSupportedVersions,  // 43: `values`
  kKeyShare,           // 51: `values`, the groups that get a share
  kApplicationSettings,  // `type` 17513 or 17613: `strings`
  kEchGrease,          // 0xfe0d: a GREASE Encrypted Client Hello
  kRenegotiationInfo,  // 65281
  kRaw,                // `type` with `bytes` as its contents
};

struct ExtProfile {
  Ext kind;
  uint16_t type = 0;
  std::vector<uint16_t> values{};
  std::vector<uint8_t> bytes{};
  std::vector<std::string> strings{};
};

struct HelloProfile {
  std::vector<uint16_t> cipher_suites;
  std::vector<ExtProfile> extensions;
  // Chrome's per-connection permutation of the extensions; GREASE and
  // padding keep their places.
  bool shuffle = false;
};

// What a hello needs from the connection.
struct HelloParams {
  std::string server_name;  // empty: no server_name extension
  std::vector<std::string> alpn;  // replaces the profile's ALPN list when not empty
  // 32 bytes each; empty: random.
  Bytes random;
  Bytes session_id;
  // A HelloRetryRequest's cookie and requested group, for the second hello.
  Bytes cookie;
  uint16_t retry_group = 0;
  // Encrypted Client Hello: the body written in the profile's ECH slot (its
  // GREASE extension), or appended last when the profile has none. Empty:
  // the profile's GREASE, if any.
  Bytes ech_extension;
  // Offers TLS 1.3 alone (an encrypted inner hello).
  bool tls13_only = false;
  // Keeps the state's random choices and key shares from the hello built
  // just before (the outer hello of an encrypted pair); `random`, when
  // given, still replaces the random.
  bool same_choices = false;
  // Limits on what the profile offers (0 or empty: none). Versions outside
  // [min_version, max_version] are left out; with `cipher_suites` a TLS 1.3
  // suite stays only when the list names it or no TLS 1.3 suite, and any
  // other suite only when the list names it or names TLS 1.3 suites alone.
  uint16_t min_version = 0;
  uint16_t max_version = 0;
  std::vector<uint16_t> cipher_suites;
};

// The random choices of one connection, kept for its second hello.
struct HelloState {
  uint16_t grease[5] = {};  // cipher, group, extension 1, extension 2, version
  std::vector<size_t> order;  // the shuffle, as indices into the profile's extensions
  Bytes random;
  Bytes session_id;
  Bytes ech_grease;  // the GREASE ECH extension's body, the same in both hellos
  std::vector<std::unique_ptr<KeyShare>> shares;
  std::vector<uint16_t> offered_groups;
  std::vector<uint16_t> offered_suites;
  std::vector<uint16_t> offered_signatures;
  std::vector<uint16_t> offered_compression;
  std::vector<std::string> offered_alpn;
  std::vector<std::string> offered_alps;
  bool offered_tls13 = false;
  bool offered_tls12 = false;
  uint16_t alps_type = 0;
};

// Fills `state` with fresh random choices and key shares, then writes the
// ClientHello handshake message (header included) into `out`. With
// `params.retry_group` set, writes the second hello after a
// HelloRetryRequest from the same state instead.
Error BuildClientHello(const HelloProfile& profile, const HelloParams& params, HelloState& state, Bytes& out);

// A uniform random value below `n`.
size_t RandomBelow(size_t n);

}  // namespace quorlane::tlsengine
