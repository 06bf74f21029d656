// The keys and checksums of the VMess header: the user's command key, the
// nested-HMAC key derivation of the AEAD header, the alter IDs of the
// legacy header, and the FNV-1a and CRC-32 checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/result.h"

namespace quorlane::vmess {

using Uuid = std::array<std::byte, 16>;
using Key16 = std::array<std::byte, 16>;
using Digest32 = std::array<std::byte, 32>;

// The canonical 8-4-4-4-12 hex form; "bad uuid" otherwise.
Result<Uuid> ParseUuid(std::string_view text);
// A user ID from configuration text: a UUID in the canonical form, as 32
// hex digits, either in braces or after "urn:uuid:"; any other text is the
// version-5 name-based UUID of the text under the all-zero namespace.
Uuid UuidFromText(std::string_view text);
// MD5(uuid || the protocol's fixed salt): the key the header is sealed with.
Key16 CmdKey(const Uuid& id);
// The legacy header's extra IDs, each one derived from the one before.
std::vector<Uuid> AlterIds(const Uuid& primary, size_t count);

// KDF(key, path...) of the AEAD header: HMAC-SHA256 keyed with the fixed
// base label, re-keyed by each path element in turn, applied to `key`.
Digest32 Kdf(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> path);
std::span<const std::byte> Label(std::string_view text);

// The key and nonce lengths a derived digest is cut to.
inline Key16 First16(const Digest32& d) {
  Key16 k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = d[i];
  return k;
}
inline std::span<const std::byte, 12> First12(const Digest32& d) { return std::span<const std::byte, 12>(d.data(), 12); }

uint32_t Fnv1a(std::span<const std::byte> data);
uint32_t Crc32(std::span<const std::byte> data);

Key16 Md5(std::span<const std::byte> data);
Digest32 Sha256(std::span<const std::byte> data);

inline void PutBe16(std::byte* p, uint16_t v) {
  p[0] = static_cast<std::byte>(v >> 8);
  p[1] = static_cast<std::byte>(v);
}
inline void PutBe32(std::byte* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (24 - 8 * i));
}
inline void PutBe64(std::byte* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::byte>(v >> (56 - 8 * i));
}
inline uint16_t Be16(const std::byte* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}
inline uint32_t Be32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}
inline uint64_t Be64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace quorlane::vmess
