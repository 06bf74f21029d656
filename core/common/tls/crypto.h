// The hash-based primitives of the TLS 1.3 key schedule over libcrypto:
// HMAC, HKDF-Extract, HKDF-Expand-Label and a running transcript hash.
// Secrets live in fixed arrays sized for the largest hash, so deriving keys
// allocates nothing.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

enum class HashId : uint8_t { kSha256, kSha384 };

inline constexpr size_t kMaxHashSize = 48;

const EVP_MD* Md(HashId id);
size_t HashSize(HashId id);

// A secret or digest of one of the suite hashes.
struct Secret {
  std::array<uint8_t, kMaxHashSize> bytes{};
  uint8_t size = 0;
  ByteSpan span() const { return {bytes.data(), size}; }
  MutableByteSpan mutable_span() { return {bytes.data(), size}; }
  bool operator==(const Secret& o) const {
    return size == o.size && std::equal(bytes.begin(), bytes.begin() + size, o.bytes.begin());
  }
};

// Wipes a secret's bytes.
void Wipe(Secret& s);

Secret Hmac(HashId id, ByteSpan key, ByteSpan data);
Secret HkdfExtract(HashId id, ByteSpan salt, ByteSpan ikm);
// HKDF-Expand-Label(secret, "tls13 " + label, context, out.size()).
void HkdfExpandLabel(HashId id, ByteSpan secret, std::string_view label, ByteSpan context, MutableByteSpan out);
Secret HkdfExpandLabel(HashId id, ByteSpan secret, std::string_view label, ByteSpan context);
// The hash of `data` in one go.
Secret Digest(HashId id, ByteSpan data);

// The running hash of the handshake messages. Its hash is fixed once the
// suite is known; until then the messages are kept so the ClientHello can
// be hashed with whichever hash the server picks.
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Starts hashing with `id`, feeding what was buffered before.
  void Start(HashId id);
  bool started() const { return ctx_ != nullptr; }
  HashId hash() const { return id_; }
  void Update(ByteSpan message);
  // The hash of everything so far; the transcript goes on.
  Secret Current() const;
  // The hash of everything so far followed by `extra`, which is not added
  // (the Encrypted Client Hello confirmations hash a modified message).
  Secret CurrentWith(ByteSpan extra) const;
  // Replaces everything so far by the synthetic message_hash message a
  // HelloRetryRequest calls for (the ClientHello1 hash wrapped as a
  // handshake message of type 254). Needs a started transcript.
  void ReplaceWithMessageHash();

 private:
  EVP_MD_CTX* ctx_ = nullptr;
  HashId id_ = HashId::kSha256;
  Bytes pending_;
};

}  // namespace quorlane::tlsengine
