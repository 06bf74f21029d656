/*
 * Looks up the hash and AEAD of a cipher suite number and turns the AEAD into what OpenSSL needs.
 * FindSuite returns a table entry, whose aead selects the EVP cipher in Cipher and the key length
 * in KeySize. The table is constant, so returned pointers stay valid and lookups need no lock.
 */
#include "core/common/tls/suite.h"

#include <array>

namespace quorlane::tlsengine {
namespace {

// The ECDSA and RSA entries of one TLS 1.2 AEAD differ only in id and name.
constexpr std::array kSuites = {
    Suite{kTlsAes128GcmSha256, HashId::kSha256, Aead::kAes128Gcm, true, "TLS_AES_128_GCM_SHA256"},
    Suite{kTlsAes256GcmSha384, HashId::kSha384, Aead::kAes256Gcm, true, "TLS_AES_256_GCM_SHA384"},
    Suite{kTlsChaCha20Poly1305Sha256, HashId::kSha256, Aead::kChaCha20Poly1305, true,
          "TLS_CHACHA20_POLY1305_SHA256"},
    Suite{0xc02b, HashId::kSha256, Aead::kAes128Gcm, false, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    Suite{0xc02f, HashId::kSha256, Aead::kAes128Gcm, false, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    Suite{0xc02c, HashId::kSha384, Aead::kAes256Gcm, false, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    Suite{0xc030, HashId::kSha384, Aead::kAes256Gcm, false, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    Suite{0xcca9, HashId::kSha256, Aead::kChaCha20Poly1305, false,
          "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    Suite{0xcca8, HashId::kSha256, Aead::kChaCha20Poly1305, false, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
};

}  // namespace

const Suite* FindSuite(uint16_t id) {
  for (const Suite& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const EVP_CIPHER* Cipher(Aead aead) {
  switch (aead) {
    case Aead::kAes128Gcm: return EVP_aes_128_gcm();
    case Aead::kAes256Gcm: return EVP_aes_256_gcm();
    case Aead::kChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// AES-256 and ChaCha20 both take 32 bytes; a new AEAD would also get 32 here.
size_t KeySize(Aead aead) { return aead == Aead::kAes128Gcm ? 16 : 32; }

}  // namespace quorlane::tlsengine
