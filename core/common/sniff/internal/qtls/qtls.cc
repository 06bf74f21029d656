/*
 * Builds HKDF by hand from HMAC-SHA256 and runs AES-GCM and single-block AES through libcrypto.
 * Seal, Open and AESEncryptBlock share one cipher context per thread and set it up anew on entry,
 * so they may follow each other in any order. Outside Open a library failure aborts the process,
 * while ReadUvarint and Open answer bad input with false.
 */
#include "core/common/sniff/internal/qtls/qtls.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quorlane::sniff::qtls {
namespace {

[[noreturn]] void Fail(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

const unsigned char* U(Bytes b) { return reinterpret_cast<const unsigned char*>(b.data()); }
unsigned char* U(std::span<std::byte> b) { return reinterpret_cast<unsigned char*>(b.data()); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_CIPHER_CTX* ThreadCipherCtx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) Fail("qtls: cannot create a cipher context");
  return ctx.get();
}

const EVP_CIPHER* Cipher(const char* name) {
  const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!cipher) Fail("qtls: cipher not available");
  return cipher;
}

const EVP_CIPHER* Gcm(size_t key_size) {
  static const EVP_CIPHER* aes128 = Cipher("AES-128-GCM");
  static const EVP_CIPHER* aes256 = Cipher("AES-256-GCM");
  return key_size == 32 ? aes256 : aes128;
}

// HMAC-SHA256 over the concatenation of `parts`.
void HmacSha256(Bytes key, std::initializer_list<Bytes> parts, unsigned char out[32]) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!c || !EVP_MAC_CTX_set_params(c.get(), params)) Fail("qtls: HMAC-SHA256 not available");
    return c;
  }();
  size_t len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kNoKey = 0;
  // OpenSSL takes a null key as a request to keep the previous one, so an empty key must not be
  // passed that way. The null parameters leave SHA256 in place.
  if (!EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : U(key), key.size(), nullptr)) Fail("qtls: HMAC init failed");
  for (Bytes part : parts)
    if (!part.empty() && !EVP_MAC_update(ctx.get(), U(part), part.size())) Fail("qtls: HMAC update failed");
  // `out` is written only after every part has been absorbed, so a part may lie in `out` itself,
  // as HKDFExpandLabel's previous block does.
  if (!EVP_MAC_final(ctx.get(), out, &len, 32) || len != 32) Fail("qtls: HMAC final failed");
}

void XorNonce(std::array<std::byte, 12>& mask, Bytes nonce) {
  // The first 4 IV bytes stay as they are; a counter of seven zero bytes and 02 changes just
  // mask[11]. `nonce` must hold at least 8 bytes.
  for (size_t i = 0; i < XorNonceAEAD::kNonceSize; ++i) mask[4 + i] ^= nonce[i];
}

}  // namespace

bool ReadUvarint(Bytes& in, uint64_t& out) {
  if (in.empty()) return false;
  // The top two bits give the length as a power of two: 0 to 3 mean 1, 2, 4 or 8 bytes. For 41 02
  // the length is 2, the first byte leaves 1, and the result is 1 << 8 | 2 = 258.
  size_t length = size_t{1} << (static_cast<uint8_t>(in[0]) >> 6);
  if (in.size() < length) return false;
  uint64_t value = static_cast<uint8_t>(in[0]) & 0x3f;
  for (size_t i = 1; i < length; ++i) value = value << 8 | static_cast<uint8_t>(in[i]);
  out = value;
  in = in.subspan(length);
  return true;
}

std::array<std::byte, 32> HKDFExtract(Bytes salt, Bytes secret) {
  std::array<std::byte, 32> prk;
  HmacSha256(salt, {secret}, reinterpret_cast<unsigned char*>(prk.data()));
  return prk;
}

void HKDFExpandLabel(Bytes secret, Bytes context, std::string_view label, std::span<std::byte> out) {
  constexpr std::string_view kPrefix = "tls13 ";
  // The block counter is one byte, which caps the output at 255 blocks of 32, or 8160 bytes. The
  // label limit also keeps the header inside info_head: 3 + 255 = 258 of 259 bytes.
  if (out.size() > 255 * 32 || label.size() + kPrefix.size() > 255 || context.size() > 255)
    Fail("quic: HKDF-Expand-Label invocation failed unexpectedly");
  std::byte info_head[4 + 255];
  size_t n = 0;
  // For label "quic iv" and 12 bytes of output the header is 00 0c 0d followed by "tls13 quic iv",
  // 16 bytes in all.
  info_head[n++] = std::byte(out.size() >> 8);
  info_head[n++] = std::byte(out.size() & 0xff);
  info_head[n++] = std::byte(kPrefix.size() + label.size());
  std::memcpy(info_head + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info_head + n, label.data(), label.size());
  n += label.size();
  std::byte context_length{static_cast<uint8_t>(context.size())};
  unsigned char block[32];
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    std::byte c{counter};
    Bytes previous = counter == 1 ? Bytes{} : Bytes(reinterpret_cast<std::byte*>(block), 32);
    HmacSha256(secret, {previous, Bytes(info_head, n), Bytes(&context_length, 1), context, Bytes(&c, 1)}, block);
    size_t take = std::min<size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, block, take);
    done += take;
  }
}

XorNonceAEAD AEADAESGCMTLS13(Bytes key, Bytes iv) {
  if (iv.size() != 12) Fail("tls: internal error: wrong nonce length");
  if (key.size() != 16 && key.size() != 32) Fail("tls: internal error: wrong key length");
  XorNonceAEAD aead;
  std::memcpy(aead.key_.data(), key.data(), key.size());
  aead.key_size_ = key.size();
  std::memcpy(aead.nonce_mask_.data(), iv.data(), 12);
  return aead;
}

void XorNonceAEAD::Seal(std::span<std::byte> out, Bytes nonce, Bytes plaintext, Bytes aad) const {
  auto iv = nonce_mask_;
  XorNonce(iv, nonce);
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  int len = 0;
  // Associated data goes in first, with no output pointer, since GCM must absorb it before the
  // text. The tag exists only after the final call and is placed right behind the ciphertext.
  if (!EVP_EncryptInit_ex2(ctx, Gcm(key_size_), U(Bytes(key_)), U(Bytes(iv)), nullptr) ||
      (!aad.empty() && !EVP_EncryptUpdate(ctx, nullptr, &len, U(aad), static_cast<int>(aad.size()))) ||
      !EVP_EncryptUpdate(ctx, U(out), &len, U(plaintext), static_cast<int>(plaintext.size())) ||
      !EVP_EncryptFinal_ex(ctx, U(out) + len, &len) ||
      !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kOverhead, U(out) + plaintext.size()))
    Fail("qtls: AES-GCM seal failed");
}

bool XorNonceAEAD::Open(std::span<std::byte> out, Bytes nonce, Bytes ciphertext, Bytes aad) const {
  if (ciphertext.size() < kOverhead) return false;
  size_t body = ciphertext.size() - kOverhead;
  unsigned char tag[kOverhead];
  std::memcpy(tag, ciphertext.data() + body, kOverhead);
  auto iv = nonce_mask_;
  XorNonce(iv, nonce);
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  int len = 0;
  if (!EVP_DecryptInit_ex2(ctx, Gcm(key_size_), U(Bytes(key_)), U(Bytes(iv)), nullptr) ||
      (!aad.empty() && !EVP_DecryptUpdate(ctx, nullptr, &len, U(aad), static_cast<int>(aad.size()))) ||
      !EVP_DecryptUpdate(ctx, U(out), &len, U(ciphertext), static_cast<int>(body)) ||
      !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kOverhead, tag))
    return false;
  // The tag is compared only here, when `out` already holds the decrypted bytes. On false the
  // caller must discard them, and an in-place call has lost its ciphertext.
  return EVP_DecryptFinal_ex(ctx, U(out) + len, &len) > 0;
}

std::array<std::byte, 16> AESEncryptBlock(Bytes key, Bytes block) {
  static const EVP_CIPHER* ecb = Cipher("AES-128-ECB");
  EVP_CIPHER_CTX* ctx = ThreadCipherCtx();
  std::array<std::byte, 16> out;
  int len = 0;
  // Reads 16 bytes of key and of block, so both must be that long. With padding off, one full
  // block in gives one block out and no final call is needed.
  if (!EVP_EncryptInit_ex2(ctx, ecb, U(key), nullptr, nullptr) || !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
      !EVP_EncryptUpdate(ctx, U(std::span<std::byte>(out)), &len, U(block), 16) || len != 16)
    Fail("qtls: AES block encryption failed");
  return out;
}

}  // namespace quorlane::sniff::qtls
