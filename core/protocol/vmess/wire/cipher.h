// The ciphers under VMess: an AEAD (AES-128-GCM or ChaCha20-Poly1305)
// keyed once and sealing in place with a fresh nonce per call, AES-128
// single blocks for the auth ID, and AES-128-CFB for the legacy header.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/protocol/vmess/wire/keys.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quorlane::vmess {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

class Aead {
 public:
  enum class Kind { kAes128Gcm, kChacha20Poly1305 };
  // `key` is 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  Aead(Kind kind, std::span<const std::byte> key);
  Aead(Aead&&) = default;
  Aead& operator=(Aead&&) = default;
  // Seals data[0, n) in place and writes the 16-byte tag at data[n].
  void Seal(std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, std::byte* data, size_t n) {
    Seal(nonce, aad, data, data, n);
  }
  // Seals in[0, n) into out[0, n) and writes the tag at out[n]; `in` is
  // `out` or does not overlap it.
  void Seal(std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, const std::byte* in, std::byte* out,
            size_t n);
  // Opens data[0, n) whose tag follows at data[n]; false when it fails.
  bool Open(std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, std::byte* data, size_t n) {
    return Open(nonce, aad, data, data, n);
  }
  // Opens in[0, n), whose tag follows at in[n], into out[0, n); `in` is
  // `out` or does not overlap it.
  bool Open(std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, const std::byte* in, std::byte* out,
            size_t n);

 private:
  CipherCtx enc_, dec_;
};

// The ChaCha20-Poly1305 payload key: MD5(key) || MD5(MD5(key)).
std::array<std::byte, 32> ChachaKey(const Key16& key);

void AesEncryptBlock(const Key16& key, const std::byte* in, std::byte* out);
bool AesDecryptBlock(const Key16& key, const std::byte* in, std::byte* out);
// AES-128-CFB as one long stream (the legacy payload): each call goes on
// where the one before ended.
class CfbStream {
 public:
  CfbStream(const Key16& key, const Key16& iv, bool encrypt);
  CfbStream(CfbStream&&) = default;
  CfbStream& operator=(CfbStream&&) = default;
  void Apply(std::byte* data, size_t n);

 private:
  CipherCtx ctx_;
};

// AES-128-CFB over data[0, n) in place, from the start of the stream.
void CfbEncrypt(const Key16& key, const Key16& iv, std::byte* data, size_t n);
void CfbDecrypt(const Key16& key, const Key16& iv, std::byte* data, size_t n);

}  // namespace quorlane::vmess
