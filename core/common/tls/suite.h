// The cipher suites the engine completes: the three TLS 1.3 AEAD suites and
// the TLS 1.2 ECDHE suites over the same AEADs.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include "core/common/tls/crypto.h"

namespace quorlane::tlsengine {

enum class Aead : uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

struct Suite {
  uint16_t id;
  HashId hash;
  Aead aead;
  bool tls13;
  const char* name;
};

inline constexpr uint16_t kTlsAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kTlsAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kTlsChaCha20Poly1305Sha256 = 0x1303;

// The suite of `id`, or nullptr when the engine cannot complete it.
const Suite* FindSuite(uint16_t id);

const EVP_CIPHER* Cipher(Aead aead);
size_t KeySize(Aead aead);
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

}  // namespace quorlane::tlsengine
