/*
 * Lays out and checks the bytes that open a 2022 edition stream, working on buffers the caller
 * supplies and keeping no state between calls. The Put functions write fixed headers at set
 * offsets, and the Check functions read the same offsets back and compare them with the caller's
 * clock and salt. ParseVariableHeader then splits what follows a request header. Identity headers
 * are sealed and opened by one shared helper that runs a single AES block in either direction.
 */
#include "core/protocol/shadowsocks/wire/header2022.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "core/common/blake3/blake3.h"
#include "core/common/error.h"
#include "core/common/socks/address.h"

namespace quorlane::shadowsocks {
// Fills from the last byte back, so 0x0102 becomes six zero bytes, then 01 02. `out` must have 8
// writable bytes but needs no alignment.
void PutU64(std::byte* out, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<std::byte>(v & 0xFF);
}

uint64_t GetU64(const std::byte* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<uint8_t>(in[i]);
  return v;
}

namespace {

// One AES block under the identity subkey of `identity` and `salt`.
void IdentityBlock(const Method& method, std::span<const std::byte> identity, std::span<const std::byte> salt,
                   const std::byte* in, std::byte* out, bool encrypt) {
  std::array<std::byte, kMaxKeySize> subkey;
  auto key = std::span(subkey).first(method.KeySize());
  // The context string is part of the derivation, so both ends need it letter for letter. It also
  // keeps this subkey apart from the session subkey made of the same kind of key and salt.
  blake3::Hasher hasher = blake3::Hasher::DeriveKey("shadowsocks 2022 identity subkey");
  hasher.Update(identity.first(method.KeySize()));
  hasher.Update(salt);
  hasher.Finalize(key);
  // Any size other than 16 is taken as 32, so the method must have a key of one of those two
  // sizes.
  const EVP_CIPHER* cipher = method.KeySize() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // A null context stops the chain before it is used. Padding is off because a padded decryption
  // would hold the only block back for a final call, which is not made here.
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                              encrypt ? 1 : 0) > 0 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) > 0 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out), &len,
                             reinterpret_cast<const unsigned char*>(in), kIdentityHeaderSize) > 0;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(subkey.data(), subkey.size());
  if (!ok) std::abort();
}

}  // namespace

Error CheckTimestamp(uint64_t sent, uint64_t now) {
  // Subtracting the smaller from the larger keeps the unsigned result from wrapping. With now at
  // 130, a sent time of 100 differs by 30 and passes, while 99 is refused.
  uint64_t diff = sent > now ? sent - now : now - sent;
  if (diff > static_cast<uint64_t>(kMaxTimeDifference.count()))
    return Error::New("bad timestamp: " + std::to_string(sent) + ", now " + std::to_string(now));
  return {};
}

void PutRequestHeader(std::byte* out, uint64_t now, size_t variable_length) {
  out[0] = static_cast<std::byte>(kRequestType);
  PutU64(out + 1, now);
  // Two big-endian bytes: 300 is written as 01 2C. A length above 65535 would lose its high bits.
  out[9] = static_cast<std::byte>(variable_length >> 8);
  out[10] = static_cast<std::byte>(variable_length & 0xFF);
}

void PutResponseHeader(std::byte* out, uint64_t now, std::span<const std::byte> request_salt, size_t length) {
  out[0] = static_cast<std::byte>(kResponseType);
  PutU64(out + 1, now);
  std::memcpy(out + 9, request_salt.data(), request_salt.size());
  // The length follows the salt: with a 16-byte salt it lies at offsets 25 and 26, making 27 bytes
  // in all.
  out[9 + request_salt.size()] = static_cast<std::byte>(length >> 8);
  out[10 + request_salt.size()] = static_cast<std::byte>(length & 0xFF);
}

Error CheckRequestHeader(std::span<const std::byte> header, uint64_t now) {
  // The size is tested first, so the fixed offsets read below are all in range.
  if (header.size() != kRequestHeaderSize || static_cast<uint8_t>(header[0]) != kRequestType)
    return Error::New("bad header type");
  if (Error err = CheckTimestamp(GetU64(header.data() + 1), now)) return err;
  if (header[9] == std::byte{0} && header[10] == std::byte{0}) return Error::New("bad header length");
  return {};
}

Error CheckResponseHeader(std::span<const std::byte> header, uint64_t now, std::span<const std::byte> request_salt) {
  if (header.size() != 11 + request_salt.size() || static_cast<uint8_t>(header[0]) != kResponseType)
    return Error::New("bad header type");
  if (Error err = CheckTimestamp(GetU64(header.data() + 1), now)) return err;
  // The echoed salt ties the response to this very request; one made for another stream's salt
  // fails here.
  if (std::memcmp(header.data() + 9, request_salt.data(), request_salt.size()) != 0)
    return Error::New("bad request salt");
  return {};
}

// The returned payload is a view into `data`, so the caller's buffer must outlive it.
Result<VariableHeader> ParseVariableHeader(std::span<const std::byte> data) {
  size_t consumed = 0;
  auto destination = socks::ParseAddress(data, consumed);
  if (!destination) return Wrap("read destination", destination.error());
  data = data.subspan(consumed);
  if (data.size() < 2) return Error::New("short header: padding length");
  size_t padding = static_cast<size_t>(data[0]) << 8 | static_cast<size_t>(data[1]);
  data = data.subspan(2);
  // Both limits are tested before the subspan, which is undefined past the end of the data.
  if (padding > kMaxPadding || padding > data.size())
    return Error::New("bad padding length: " + std::to_string(padding));
  data = data.subspan(padding);
  if (padding == 0 && data.empty()) return Error::New("no padding and no payload");
  return VariableHeader{std::move(*destination), data};
}

std::array<std::byte, kIdentityHeaderSize> KeyHash(std::span<const std::byte> key) {
  auto full = blake3::Hash(key);
  std::array<std::byte, kIdentityHeaderSize> out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

void SealIdentity(const Method& method, std::span<const std::byte> identity, std::span<const std::byte> salt,
                  std::span<const std::byte> next, std::byte* out) {
  auto hash = KeyHash(next.first(method.KeySize()));
  IdentityBlock(method, identity, salt, hash.data(), out, true);
}

// No tag is checked: any 16 bytes open to something, so the result only means something once it
// matches the KeyHash of a known key.
void OpenIdentity(const Method& method, std::span<const std::byte> identity, std::span<const std::byte> salt,
                  const std::byte* in, std::byte* out) {
  IdentityBlock(method, identity, salt, in, out, false);
}

}  // namespace quorlane::shadowsocks
