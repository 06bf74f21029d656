/*
 * Turns a configured user ID into the key material of the VMess header, and supplies its hashes
 * and checksums. Text becomes a 16-byte ID, CmdKey hashes that into the command key, and Kdf runs
 * a key through nested HMACs to get a separate digest for each path. AlterIds chains further IDs
 * from the primary one for the legacy header. No state is kept between calls, so equal inputs give
 * equal results.
 */
#include "core/protocol/vmess/wire/keys.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace quorlane::vmess {
namespace {

constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterRetrySalt = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";
constexpr std::string_view kKdfBase = "VMess AEAD KDF";
constexpr size_t kBlock = 64;  // SHA-256's block, kept by every level of the nested HMAC

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hashes the parts as one message with no separator between them. `out` must hold the whole digest
// of `md`: 16 bytes for MD5, 20 for SHA-1, 32 for SHA-256.
void Digest(const EVP_MD* md, std::initializer_list<std::span<const std::byte>> parts, std::byte* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto part : parts) EVP_DigestUpdate(ctx, part.data(), part.size());
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out), nullptr);
  EVP_MD_CTX_free(ctx);
}

// The hash of level `level` of the KDF's HMAC tower over `a || b`; level
// 0 is plain SHA-256, level i is HMAC keyed by keys[i-1] over level i-1.
Digest32 Level(std::span<const std::span<const std::byte>> keys, size_t level, std::span<const std::byte> a,
               std::span<const std::byte> b) {
  Digest32 out;
  if (level == 0) {
    Digest(EVP_sha256(), {a, b}, reinterpret_cast<std::byte*>(out.data()));
    return out;
  }
  auto key = keys[level - 1];
  std::array<std::byte, kBlock> padded{};
  // A key over one block is hashed first, as in standard HMAC, but with the hash one level down
  // instead of plain SHA-256.
  if (key.size() > kBlock) {
    Digest32 short_key = Level(keys, level - 1, key, {});
    std::memcpy(padded.data(), short_key.data(), short_key.size());
  } else {
    std::memcpy(padded.data(), key.data(), key.size());
  }
  std::array<std::byte, kBlock> ipad, opad;
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = padded[i] ^ std::byte{0x36};
    opad[i] = padded[i] ^ std::byte{0x5c};
  }
  // Inner message ipad || a || b: each level below adds one block to the
  // message, so eight levels over a 64-byte key fit.
  std::array<std::byte, kBlock * 9> joined;
  if (a.size() + b.size() > joined.size()) std::abort();
  std::memcpy(joined.data(), a.data(), a.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(joined.data() + a.size(), b.data(), b.size());
  // Both passes run one level down, so work doubles per level: four levels with short keys cost 16
  // SHA-256 runs.
  Digest32 inner = Level(keys, level - 1, ipad, std::span(joined.data(), a.size() + b.size()));
  return Level(keys, level - 1, opad, inner);
}

}  // namespace

std::span<const std::byte> Label(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

Result<Uuid> ParseUuid(std::string_view text) {
  Uuid out{};
  if (text.size() != 36) return Error::New("bad uuid");
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Error::New("bad uuid");
      continue;
    }
    // Each group has an even number of digits, so a pair never straddles a dash. "c4" becomes 12
    // << 4 | 4 = 0xC4.
    int hi = Hex(text[i]), lo = i + 1 < text.size() ? Hex(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return Error::New("bad uuid");
    out[n++] = static_cast<std::byte>(hi << 4 | lo);
    ++i;
  }
  return out;
}

Uuid UuidFromText(std::string_view text) {
  std::string_view t = text;
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  if (t.size() == 32) {
    std::string dashed(t.substr(0, 8));
    dashed += '-';
    dashed += t.substr(8, 4);
    dashed += '-';
    dashed += t.substr(12, 4);
    dashed += '-';
    dashed += t.substr(16, 4);
    dashed += '-';
    dashed += t.substr(20);
    if (auto id = ParseUuid(dashed); id.ok()) return *id;
  } else if (auto id = ParseUuid(t); id.ok()) {
    return *id;
  }
  // No UUID form matched, so the original `text` is hashed, with any prefix or braces still on it.
  // 32 characters that are not all hex end up here too.
  std::array<std::byte, 20> sha;
  Uuid ns{};
  Digest(EVP_sha1(), {ns, Label(text)}, sha.data());
  Uuid out;
  std::memcpy(out.data(), sha.data(), 16);
  // Sets version 5 in the high nibble of byte 6 and the variant bits 10 on top of byte 8: 0xA7
  // becomes 0x57, 0xFF becomes 0xBF.
  out[6] = (out[6] & std::byte{0x0F}) | std::byte{0x50};
  out[8] = (out[8] & std::byte{0x3F}) | std::byte{0x80};
  return out;
}

Key16 Md5(std::span<const std::byte> data) {
  Key16 out;
  Digest(EVP_md5(), {data}, out.data());
  return out;
}

Digest32 Sha256(std::span<const std::byte> data) {
  Digest32 out;
  Digest(EVP_sha256(), {data}, out.data());
  return out;
}

Key16 CmdKey(const Uuid& id) {
  Key16 out;
  // The salt is hashed as its 36 text characters, not as a parsed 16-byte UUID.
  Digest(EVP_md5(), {id, Label(kCmdKeySalt)}, out.data());
  return out;
}

// Each ID depends only on the one before, so a shorter list is a prefix of a longer one.
std::vector<Uuid> AlterIds(const Uuid& primary, size_t count) {
  std::vector<Uuid> out;
  out.reserve(count);
  Uuid prev = primary;
  for (size_t i = 0; i < count; ++i) {
    // MD5 over prev || salt, extended by the retry salt until it differs
    // from prev (a running hash: each retry appends to the same input).
    std::vector<std::byte> input(prev.begin(), prev.end());
    auto salt = Label(kAlterSalt);
    input.insert(input.end(), salt.begin(), salt.end());
    Uuid next = Md5(input);
    while (next == prev) {
      auto retry = Label(kAlterRetrySalt);
      input.insert(input.end(), retry.begin(), retry.end());
      next = Md5(input);
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

Digest32 Kdf(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> path) {
  std::array<std::span<const std::byte>, 8> keys;
  size_t n = 0;
  keys[n++] = Label(kKdfBase);
  if (path.size() > 7) std::abort();
  for (auto p : path) keys[n++] = p;
  // The last path element keys the outermost HMAC and the base label the innermost, so the order
  // of the path matters.
  return Level(std::span(keys.data(), n), n, key, {});
}

uint32_t Fnv1a(std::span<const std::byte> data) {
  uint32_t h = 0x811c9dc5u;
  for (std::byte b : data) h = (h ^ static_cast<uint8_t>(b)) * 0x01000193u;
  return h;
}

uint32_t Crc32(std::span<const std::byte> data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::byte b : data) {
    crc ^= static_cast<uint8_t>(b);
    // The mask is all ones when the low bit is set and zero otherwise, which applies the
    // polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace quorlane::vmess
