/*
 * Looks up a cipher method by name, turns the password into its key, then derives a session key
 * per salt and seals or opens with it. AeadCipher::Init must run before the first Seal or Open and
 * fixes the direction; after that the nonce moves on with the pieces, so both peers have to
 * process them in the same order. Bad names and pieces that do not open are reported to the
 * caller, while a failure in session key derivation, cipher setup or sealing ends the process.
 */
#include "core/transport/shadowsocks/method.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/common/error.h"

namespace quorlane::shadowsocks {
namespace {

struct Entry {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();  // null: "none" or not built
  size_t key_size;
  bool available;
};

// Every registered name, as written on the wire of the configuration.
constexpr Entry kMethods[] = {
    {"none", nullptr, 0, true},
    {"aes-128-gcm", EVP_aes_128_gcm, 16, true},
    {"aes-192-gcm", EVP_aes_192_gcm, 24, true},
    {"aes-256-gcm", EVP_aes_256_gcm, 32, true},
    {"chacha20-ietf-poly1305", EVP_chacha20_poly1305, 32, true},
    {"xchacha20-ietf-poly1305", nullptr, 32, false},
    {"2022-blake3-aes-128-gcm", nullptr, 16, false},
    {"2022-blake3-aes-256-gcm", nullptr, 32, false},
    {"2022-blake3-chacha20-poly1305", nullptr, 32, false},
    {"aes-128-ctr", nullptr, 16, false},
    {"aes-192-ctr", nullptr, 24, false},
    {"aes-256-ctr", nullptr, 32, false},
    {"aes-128-cfb", nullptr, 16, false},
    {"aes-192-cfb", nullptr, 24, false},
    {"aes-256-cfb", nullptr, 32, false},
    {"rc4-md5", nullptr, 16, false},
    {"chacha20-ietf", nullptr, 32, false},
    {"xchacha20", nullptr, 32, false},
};

// Its callers return nothing and cannot report the failure; aborting keeps output that was not
// sealed from being sent.
[[noreturn]] void CryptoFailure(const char* what) {
  std::fprintf(stderr, "shadowsocks: %s failed\n", what);
  std::abort();
}

}  // namespace

Result<MethodPtr> Method::New(std::string_view name, std::string_view password) {
  const Entry* entry = nullptr;
  for (const auto& e : kMethods) {
    if (e.name == name) entry = &e;
  }
  if (!entry) return Error::New("unknown method: " + std::string(name));
  if (!entry->available) return Error::New(std::string(name) + " is not available in this build");
  auto method = std::make_shared<Method>();
  method->name_ = std::string(name);
  // "none" returns here, so it needs no password.
  if (!entry->cipher) return MethodPtr(std::move(method));
  if (password.empty()) return Error::New("missing password");
  method->cipher_ = entry->cipher();
  method->key_size_ = entry->key_size;
  PasswordKey(password, std::span(method->key_).first(entry->key_size));
  return MethodPtr(std::move(method));
}

// Works like OpenSSL's EVP_BytesToKey with MD5, no salt and one round: each block hashes the block
// before it and the password. A 24-byte key takes 16 bytes from the first block and 8 from the
// second.
void PasswordKey(std::string_view password, std::span<std::byte> key) {
  unsigned char block[MD5_DIGEST_LENGTH];
  size_t filled = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  while (filled < key.size()) {
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    if (filled > 0) EVP_DigestUpdate(md, block, sizeof block);
    EVP_DigestUpdate(md, password.data(), password.size());
    EVP_DigestFinal_ex(md, block, nullptr);
    size_t n = std::min(sizeof block, key.size() - filled);
    std::memcpy(key.data() + filled, block, n);
    filled += n;
  }
  EVP_MD_CTX_free(md);
}

// HKDF with SHA-1. The info string goes in without its terminating zero; counting that byte would
// give a different key from the peer's.
void SessionKey(std::span<const std::byte> key, std::span<const std::byte> salt, std::span<std::byte> out) {
  static constexpr char kInfo[] = "ss-subkey";
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t out_len = out.size();
  bool ok = kdf && EVP_PKEY_derive_init(kdf) > 0 && EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha1()) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_salt(kdf, reinterpret_cast<const unsigned char*>(salt.data()),
                                        static_cast<int>(salt.size())) > 0 &&
            EVP_PKEY_CTX_set1_hkdf_key(kdf, reinterpret_cast<const unsigned char*>(key.data()),
                                       static_cast<int>(key.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>(kInfo), sizeof kInfo - 1) > 0 &&
            EVP_PKEY_derive(kdf, reinterpret_cast<unsigned char*>(out.data()), &out_len) > 0;
  EVP_PKEY_CTX_free(kdf);
  if (!ok || out_len != out.size()) CryptoFailure("HKDF");
}

AeadCipher::AeadCipher() : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) CryptoFailure("cipher context");
}

AeadCipher::~AeadCipher() { EVP_CIPHER_CTX_free(ctx_); }

void AeadCipher::Init(const Method& method, std::span<const std::byte> salt, bool encrypt) {
  std::array<std::byte, kMaxKeySize> session{};
  auto key = std::span(session).first(method.KeySize());
  SessionKey(method.Key(), salt, key);
  // The nonce can start at zero because a fresh salt gives a fresh key; sealing after a second
  // Init with the same salt would repeat key and nonce pairs.
  nonce_.fill(0);
  if (EVP_CipherInit_ex(ctx_, method.Cipher(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                        encrypt ? 1 : 0) <= 0)
    CryptoFailure("cipher init");
  OPENSSL_cleanse(session.data(), session.size());
}

// Counts up as a little-endian number: FF 00 becomes 00 01, the carry stopping at the first byte
// that does not wrap.
void AeadCipher::StepNonce() {
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

// Writes `n` sealed bytes and then the tag, so `out` needs `n + kTagSize` bytes.
void AeadCipher::Seal(const std::byte* in, size_t n, std::byte* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), -1) <= 0 ||
      EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) <= 0 ||
      EVP_CipherFinal_ex(ctx_, o + len, &len) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + n) <= 0)
    CryptoFailure("seal");
  StepNonce();
}

// `out` may be the same memory as `in`, as ChunkReader does for payloads. Plaintext is written
// before the tag is checked, so `out` must not be used when this returns false.
bool AeadCipher::Open(const std::byte* in, size_t n, std::byte* out) {
  if (n < kTagSize) return false;
  size_t body = n - kTagSize;
  unsigned char tag[kTagSize];
  std::memcpy(tag, in + body, kTagSize);
  auto* o = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), -1) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) <= 0 ||
      EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(body)) <= 0)
    return false;
  bool ok = EVP_CipherFinal_ex(ctx_, o + len, &len) > 0;
  // Stepped after a failed tag check too, so opening the same piece again would use the wrong
  // nonce.
  StepNonce();
  return ok;
}

}  // namespace quorlane::shadowsocks
