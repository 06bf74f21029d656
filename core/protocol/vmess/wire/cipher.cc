/*
 * Wraps OpenSSL's EVP ciphers for the VMess wire code. An Aead holds keyed contexts and changes
 * only the nonce per call, and a CfbStream holds one running context, while the single-block and
 * one-shot CFB functions set up a context each time. Failures in setup, sealing or CFB abort the
 * process, whereas Aead::Open and AesDecryptBlock return false.
 */
#include "core/protocol/vmess/wire/cipher.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace quorlane::vmess {
namespace {

unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// No IV is set here: Aead gives a nonce with each call, and ECB takes none. `key` must hold as
// many bytes as the cipher reads.
CipherCtx NewCtx(const EVP_CIPHER* cipher, std::span<const std::byte> key, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(key.data()), nullptr, encrypt ? 1 : 0) != 1)
    std::abort();
  return ctx;
}

void Cfb(const Key16& key, const Key16& iv, std::byte* data, size_t n, int encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, U(key.data()), U(iv.data()), encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), U(data), &len, U(data), static_cast<int>(n)) != 1)
    std::abort();
}

}  // namespace

// Defined here so that the header needs only a forward declaration of the context type.
void CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

Aead::Aead(Kind kind, std::span<const std::byte> key) {
  const EVP_CIPHER* cipher = kind == Kind::kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  // An EVP context works in one direction, so keeping two lets the same object seal and open
  // without being keyed again.
  enc_ = NewCtx(cipher, key, true);
  dec_ = NewCtx(cipher, key, false);
}

void Aead::Seal(std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, const std::byte* in,
                std::byte* out, size_t n) {
  int len = 0;
  EVP_CIPHER_CTX* c = enc_.get();
  // The null cipher and key keep what the constructor set, and only the nonce changes. The final
  // step writes no bytes for these ciphers, so the tag can go straight to out[n].
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce.data())) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, U(aad.data()), static_cast<int>(aad.size())) != 1) ||
      (n > 0 && EVP_EncryptUpdate(c, U(out), &len, U(in), static_cast<int>(n)) != 1) ||
      EVP_EncryptFinal_ex(c, U(out + n), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + n) != 1)
    std::abort();
}

bool Aead::Open(std::span<const std::byte, 12> nonce, std::span<const std::byte> aad, const std::byte* in,
                std::byte* out, size_t n) {
  int len = 0;
  EVP_CIPHER_CTX* c = dec_.get();
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, U(nonce.data())) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, U(aad.data()), static_cast<int>(aad.size())) != 1)
    return false;
  // Plaintext reaches `out` before the tag is checked at the end, so callers must discard it when
  // the result is false.
  if (n > 0 && EVP_DecryptUpdate(c, U(out), &len, U(in), static_cast<int>(n)) != 1) return false;
  // The tag is only read; the library takes a non-const pointer.
  std::byte tag[16];
  std::memcpy(tag, in + n, sizeof tag);
  // The final step gives no plaintext for an AEAD; it only needs somewhere to point.
  unsigned char none[16];
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1) return false;
  return EVP_DecryptFinal_ex(c, none, &len) == 1;
}

std::array<std::byte, 32> ChachaKey(const Key16& key) {
  std::array<std::byte, 32> out;
  Key16 first = Md5(key);
  Key16 second = Md5(first);
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + 16);
  return out;
}

void AesEncryptBlock(const Key16& key, const std::byte* in, std::byte* out) {
  CipherCtx ctx = NewCtx(EVP_aes_128_ecb(), key, true);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), U(out), &len, U(in), 16) != 1) std::abort();
}

bool AesDecryptBlock(const Key16& key, const std::byte* in, std::byte* out) {
  CipherCtx ctx = NewCtx(EVP_aes_128_ecb(), key, false);
  // With padding on, the update would hold the only block back for a final call, and `len` would
  // be 0 instead of 16.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  return EVP_DecryptUpdate(ctx.get(), U(out), &len, U(in), 16) == 1 && len == 16;
}

// CFB feeds the ciphertext back, which is the output when encrypting and the input when
// decrypting, so the direction is fixed here.
CfbStream::CfbStream(const Key16& key, const Key16& iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || EVP_CipherInit_ex(ctx_.get(), EVP_aes_128_cfb128(), nullptr, U(key.data()), U(iv.data()),
                                 encrypt ? 1 : 0) != 1)
    std::abort();
}

// Pieces need not end on a block boundary: 2 bytes and then 100 give the same result as 102 at
// once.
void CfbStream::Apply(std::byte* data, size_t n) {
  int len = 0;
  if (n > 0 && EVP_CipherUpdate(ctx_.get(), U(data), &len, U(data), static_cast<int>(n)) != 1) std::abort();
}

void CfbEncrypt(const Key16& key, const Key16& iv, std::byte* data, size_t n) { Cfb(key, iv, data, n, 1); }
void CfbDecrypt(const Key16& key, const Key16& iv, std::byte* data, size_t n) { Cfb(key, iv, data, n, 0); }

}  // namespace quorlane::vmess
