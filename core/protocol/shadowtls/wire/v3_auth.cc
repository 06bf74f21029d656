/*
 * Computes and checks the proofs of version 3 from the password. SignSessionId and CheckSessionId
 * are two halves of one scheme: both hash the ClientHello with zeros where the tag goes, so they
 * must agree on its place. ReadServerHello extracts the server random, from which V3Hmac seeds the
 * stream tags and V3MaskKey derives the mask. The parsers take untrusted records and return none
 * for a wrong shape before they touch the fields behind it.
 */
#include "core/protocol/shadowtls/wire/v3_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/protocol/shadowtls/wire/record.h"

// The SHA-1 context of libcrypto's low-level interface is a plain struct,
// so a running HMAC can be copied to take a tag; the EVP interface would
// allocate a context for every copy, once per frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace quorlane::shadowtls {

namespace {

const unsigned char* V3Bytes(std::span<const std::byte> data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

}  // namespace

// Hashes the two padded key blocks in advance, so later tags need no key. A key over 64 bytes is
// replaced by its 20-byte SHA-1 digest; a shorter one is filled up with zeros, so 40 bytes get 24
// zeros.
StreamHmac::StreamHmac(std::string_view key) {
  unsigned char block[SHA_CBLOCK] = {};
  if (key.size() > SHA_CBLOCK) {
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[SHA_CBLOCK];
  for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, pad, sizeof pad);
  for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, pad, sizeof pad);
}

void StreamHmac::Update(std::span<const std::byte> data) { SHA1_Update(&inner_, V3Bytes(data), data.size()); }

V3Tag StreamHmac::Tag() const {
  // SHA1_Final ends the context it is given, so both are copied; inner_ can then take more data
  // after a tag.
  SHA_CTX inner = inner_;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1_Final(digest, &inner);
  SHA_CTX outer = outer_;
  SHA1_Update(&outer, digest, sizeof digest);
  SHA1_Final(digest, &outer);
  V3Tag tag;
  std::memcpy(tag.data(), digest, tag.size());
  return tag;
}

StreamHmac V3Hmac(std::string_view password, const ServerRandom& random, std::string_view suffix) {
  StreamHmac hmac(password);
  hmac.Update(random);
  hmac.Update(suffix);
  return hmac;
}

std::array<std::byte, 32> V3MaskKey(std::string_view password, const ServerRandom& random) {
  SHA256_CTX sha;
  SHA256_Init(&sha);
  SHA256_Update(&sha, password.data(), password.size());
  SHA256_Update(&sha, random.data(), random.size());
  std::array<std::byte, 32> key;
  SHA256_Final(reinterpret_cast<unsigned char*>(key.data()), &sha);
  return key;
}

// The key index restarts at each call, so byte 32 meets key[0] again and records can be unmasked
// independently. Applying the mask twice restores the data.
void ApplyMask(const std::array<std::byte, 32>& key, std::span<std::byte> data) {
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % key.size()];
}

void SignSessionId(std::string_view password, std::span<std::byte> hello, std::span<std::byte> session_id) {
  // Fills the first 28 bytes before the hash is taken. As `session_id` is a view into `hello`, the
  // HMAC below sees them, followed by the four bytes that are still zero.
  RAND_bytes(reinterpret_cast<unsigned char*>(session_id.data()), static_cast<int>(kV3SessionIdSize - kV3TagSize));
  StreamHmac hmac(password);
  hmac.Update(hello);
  V3Tag tag = hmac.Tag();
  std::memcpy(session_id.data() + kV3SessionIdSize - kV3TagSize, tag.data(), tag.size());
}

namespace {

// Offsets in a ClientHello or ServerHello handshake message.
constexpr size_t kHelloRandomAt = 4 + 2;
// 4 + 2 + 32 = 38, the place of the session ID's length byte; the ID itself starts at 39.
constexpr size_t kHelloSessionIdAt = kHelloRandomAt + 32;

}  // namespace

std::optional<size_t> CheckSessionId(std::span<const std::byte> record, const std::vector<std::string>& passwords) {
  RecordHeader h;
  if (ParseRecordHeader(record, h) == 0 || h.type != kHandshake) return std::nullopt;
  auto message = record.subspan(kRecordHeaderLength);
  // The message must fill the record exactly and reach the end of a 32-byte session ID, at least
  // 38 + 1 + 32 = 71 bytes. The fixed offsets below rely on this.
  if (message.size() != h.length || message.size() < kHelloSessionIdAt + 1 + kV3SessionIdSize) return std::nullopt;
  if (message[0] != std::byte{1}) return std::nullopt;
  // A 24-bit big-endian length that leaves out the 4-byte message header: bytes 0, 1, 252 give
  // 508, so the message must be 512 bytes.
  const size_t body = static_cast<size_t>(message[1]) << 16 | static_cast<size_t>(message[2]) << 8 |
                      static_cast<size_t>(message[3]);
  if (body + 4 != message.size()) return std::nullopt;
  if (static_cast<uint8_t>(message[kHelloSessionIdAt]) != kV3SessionIdSize) return std::nullopt;
  // 38 + 1 + 32 - 4 = 67, so the tag occupies bytes 67 to 70.
  const size_t tag_at = kHelloSessionIdAt + 1 + kV3SessionIdSize - kV3TagSize;
  V3Tag seen;
  std::memcpy(seen.data(), message.data() + tag_at, seen.size());
  static constexpr std::byte kZeros[kV3TagSize] = {};
  for (size_t i = 0; i < passwords.size(); ++i) {
    StreamHmac hmac(passwords[i]);
    // Three updates hash the same input the signer saw, with zeros in place of the tag, without
    // copying or changing the record. If two users share a password, the first one's index is
    // returned.
    hmac.Update(message.first(tag_at));
    hmac.Update(kZeros);
    hmac.Update(message.subspan(tag_at + kV3TagSize));
    if (hmac.Tag() == seen) return i;
  }
  return std::nullopt;
}

std::optional<ServerHelloFacts> ReadServerHello(std::span<const std::byte> record) {
  RecordHeader h;
  if (ParseRecordHeader(record, h) == 0 || h.type != kHandshake) return std::nullopt;
  auto message = record.subspan(kRecordHeaderLength);
  if (message.size() < kHelloSessionIdAt + 1 || message[0] != std::byte{2}) return std::nullopt;
  ServerHelloFacts facts;
  std::memcpy(facts.random.data(), message.data() + kHelloRandomAt, facts.random.size());
  // TLS 1.3 is chosen in supported_versions; walk the extensions to it.
  auto u8 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(message[at])); };
  auto u16 = [&](size_t at) { return u8(at) << 8 | u8(at + 1); };
  // With a 32-byte session ID this gives 71, then 74 after the next step; the extensions' length
  // is at 74 and the first extension at 76.
  size_t at = kHelloSessionIdAt + 1 + u8(kHelloSessionIdAt);
  at += 2 + 1;  // cipher suite, compression method
  // A message that ends here has no extensions. The random is still valid, and tls13 stays false.
  if (at + 2 > message.size()) return facts;
  // Limited to the message, so a stated length that is too large cannot lead the walk past its
  // end.
  const size_t end = std::min(message.size(), at + 2 + u16(at));
  at += 2;
  while (at + 4 <= end) {
    const size_t type = u16(at), length = u16(at + 2);
    at += 4;
    if (at + length > end) break;
    // Extension 43 is supported_versions; a ServerHello carries the one chosen version in it,
    // hence two bytes, and 0x0304 is TLS 1.3.
    if (type == 43 && length == 2 && u16(at) == 0x0304) facts.tls13 = true;
    at += length;
  }
  return facts;
}

}  // namespace quorlane::shadowtls

#pragma GCC diagnostic pop
