/*
 * Turns a configured method name and secret into a Method, and runs the ciphers keyed from it.
 * Method::New and Method::NewServer2022 look the name up in one table, copy the sizes and cipher
 * from its row and fill in the master key. AeadCipher::Init derives a session key from that key
 * and a salt, after which Seal and Open work through successive nonces. StreamCipher::Init takes
 * an IV instead, and Apply continues one keystream from call to call. Bad configuration is
 * returned as an error, whereas a failing cipher setup or seal ends the process.
 */
#include "core/protocol/shadowsocks/wire/method.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/md5.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/common/blake3/blake3.h"
#include "core/common/error.h"
#include "core/option/base64_bytes.h"

namespace quorlane::shadowsocks {
namespace {

// One row of the method table. `cipher` is a function to call, not a cipher object, which lets the
// table be constexpr; it is null where OpenSSL has no single cipher to name for the row. For the
// stream methods `salt_size` is the length of the IV.
struct Entry {
  std::string_view name;
  MethodKind kind;
  Primitive primitive;
  const EVP_CIPHER* (*cipher)();  // the kEvp primitives
  size_t key_size;
  size_t salt_size;
  bool available;
};

using K = MethodKind;
using P = Primitive;

// Every registered name, as written on the wire of the configuration.
constexpr Entry kMethods[] = {
    {"none", K::kNone, P::kNone, nullptr, 0, 0, true},
    {"aes-128-gcm", K::kAead, P::kEvpAead, EVP_aes_128_gcm, 16, 16, true},
    {"aes-192-gcm", K::kAead, P::kEvpAead, EVP_aes_192_gcm, 24, 24, true},
    {"aes-256-gcm", K::kAead, P::kEvpAead, EVP_aes_256_gcm, 32, 32, true},
    {"chacha20-ietf-poly1305", K::kAead, P::kEvpAead, EVP_chacha20_poly1305, 32, 32, true},
    {"xchacha20-ietf-poly1305", K::kAead, P::kXChaChaPoly, nullptr, 32, 32, true},
    {"2022-blake3-aes-128-gcm", K::kAead, P::kEvpAead, EVP_aes_128_gcm, 16, 16, true},
    {"2022-blake3-aes-256-gcm", K::kAead, P::kEvpAead, EVP_aes_256_gcm, 32, 32, true},
    {"2022-blake3-chacha20-poly1305", K::kAead, P::kEvpAead, EVP_chacha20_poly1305, 32, 32, true},
    {"aes-128-ctr", K::kStream, P::kEvpStream, EVP_aes_128_ctr, 16, 16, true},
    {"aes-192-ctr", K::kStream, P::kEvpStream, EVP_aes_192_ctr, 24, 16, true},
    {"aes-256-ctr", K::kStream, P::kEvpStream, EVP_aes_256_ctr, 32, 16, true},
    {"aes-128-cfb", K::kStream, P::kEvpStream, EVP_aes_128_cfb128, 16, 16, true},
    {"aes-192-cfb", K::kStream, P::kEvpStream, EVP_aes_192_cfb128, 24, 16, true},
    {"aes-256-cfb", K::kStream, P::kEvpStream, EVP_aes_256_cfb128, 32, 16, true},
    {"rc4-md5", K::kStream, P::kRc4Md5, nullptr, 16, 16, true},
    {"chacha20-ietf", K::kStream, P::kChaCha20, nullptr, 32, 12, true},
    {"xchacha20", K::kStream, P::kXChaCha20, nullptr, 32, 24, true},
};

// Ends the process, since the callers have no way to report the failure and going on could put out
// data that was never properly enciphered.
[[noreturn]] void CryptoFailure(const char* what) {
  std::fprintf(stderr, "shadowsocks: %s failed\n", what);
  std::abort();
}

// Matches the whole name, case included. The result points into the static table, so it stays
// valid for the life of the program; null means an unknown name.
const Entry* Find(std::string_view name) {
  for (const auto& e : kMethods) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

bool Method::Is2022Name(std::string_view name) { return name.starts_with("2022-"); }

uint64_t Method::UnixNow() const {
  // An empty clock_ falls back to the system clock.
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

// Unlike New, this takes a single key with no identity keys before it, and accepts one longer than
// the method needs.
Result<MethodPtr> Method::NewServer2022(std::string_view name, std::string_view key, WallClock clock) {
  const Entry* entry = Find(name);
  if (!entry || !Is2022Name(name)) return Error::New("unsupported method: " + std::string(name));
  if (key.empty()) return Error::New("missing psk");
  auto bytes = option::DecodeBase64(key);
  if (!bytes) return Wrap("decode psk", bytes.error());
  if (bytes->size() < entry->key_size) return Error::New("bad key");
  // A longer secret is hashed down: 40 bytes for a 16-byte key become the first 16 bytes of their
  // SHA-256. The 32-byte digest covers the largest key in the table.
  if (bytes->size() > entry->key_size) {
    unsigned char digest[32];
    EVP_Digest(bytes->data(), bytes->size(), digest, nullptr, EVP_sha256(), nullptr);
    bytes->assign(reinterpret_cast<const char*>(digest), entry->key_size);
  }
  // A repeated call returns 1, not an error, so only a negative result counts as failure.
  if (sodium_init() < 0) CryptoFailure("libsodium init");
  auto method = std::make_shared<Method>();
  method->name_ = std::string(name);
  method->kind_ = entry->kind;
  method->primitive_ = entry->primitive;
  // No null test is needed, as each 2022 row of the table names a cipher.
  method->cipher_ = entry->cipher();
  method->key_size_ = entry->key_size;
  method->salt_size_ = entry->salt_size;
  method->is_2022_ = true;
  method->clock_ = std::move(clock);
  std::memcpy(method->key_.data(), bytes->data(), entry->key_size);
  return MethodPtr(std::move(method));
}

Result<MethodPtr> Method::New(std::string_view name, std::string_view password, WallClock clock) {
  const Entry* entry = Find(name);
  if (!entry) return Error::New("unknown method: " + std::string(name));
  if (!entry->available) return Error::New(std::string(name) + " is not available in this build");
  if (sodium_init() < 0) CryptoFailure("libsodium init");
  auto method = std::make_shared<Method>();
  method->name_ = std::string(name);
  // Returns ahead of the password check, so this method works without a password.
  if (entry->kind == MethodKind::kNone) return MethodPtr(std::move(method));
  if (password.empty()) return Error::New("missing password");
  method->kind_ = entry->kind;
  method->primitive_ = entry->primitive;
  method->cipher_ = entry->cipher ? entry->cipher() : nullptr;
  method->key_size_ = entry->key_size;
  method->salt_size_ = entry->salt_size;
  // For the older methods the password is free text of any length and is stretched to the key
  // size. The 2022 names go on below, where it must be base64 of exact length.
  if (!Is2022Name(name)) {
    PasswordKey(password, std::span(method->key_).first(entry->key_size));
    return MethodPtr(std::move(method));
  }
  method->is_2022_ = true;
  method->clock_ = std::move(clock);
  std::vector<std::array<std::byte, kMaxKeySize>> keys;
  // Splits the password at colons and decodes each piece. The last piece has no colon after it:
  // `end` is npos, substr takes all that is left, and the loop stops after storing it.
  for (size_t start = 0;;) {
    size_t end = password.find(':', start);
    auto bytes = option::DecodeBase64(password.substr(start, end == std::string_view::npos ? end : end - start));
    if (!bytes) return Wrap("decode key", bytes.error());
    if (bytes->size() != entry->key_size)
      return Error::New("bad key length, required " + std::to_string(entry->key_size) + ", got " +
                        std::to_string(bytes->size()));
    auto& key = keys.emplace_back();
    std::memcpy(key.data(), bytes->data(), bytes->size());
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Identity headers are AES blocks, so a chain of keys needs an AES method; a single key is fine
  // with ChaCha20.
  if (keys.size() > 1 && entry->cipher == EVP_chacha20_poly1305)
    return Error::New("Shadowsocks 2022 EIH support only available in AES ciphers");
  // The last key is the one sessions are derived from, and those before it stay in order as
  // identity keys: "A:B:C" gives key C and identities A, B. The loop stores at least one key, so
  // back() is valid.
  method->key_ = keys.back();
  keys.pop_back();
  method->identity_keys_ = std::move(keys);
  return MethodPtr(std::move(method));
}

// Chains MD5 until the key is full: the first block hashes the password, each later one the
// previous block and then the password. A 24-byte key takes all 16 bytes of the first block and 8
// of the second. The same password therefore gives the same key on both ends, with no salt
// involved.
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

// HKDF with SHA-1 over the master key, with the stream's or datagram's salt. `out_len` goes in as
// the room available and comes back as the bytes written, hence the comparison at the end.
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

// Key and then salt are hashed as one run of bytes, so their order must be the same on both ends.
void SessionKey2022(std::span<const std::byte> key, std::span<const std::byte> salt, std::span<std::byte> out) {
  blake3::Hasher hasher = blake3::Hasher::DeriveKey("shadowsocks 2022 session subkey");
  hasher.Update(key);
  hasher.Update(salt);
  hasher.Finalize(out);
}

AeadCipher::AeadCipher() : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) CryptoFailure("cipher context");
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(session_.data(), session_.size());
}

// Keeps a pointer to `method`, which must outlive this cipher. Calling it again rekeys the same
// context for a new salt.
void AeadCipher::Init(const Method& method, std::span<const std::byte> salt, bool encrypt) {
  method_ = &method;
  auto key = std::as_writable_bytes(std::span(session_)).first(method.KeySize());
  if (method.Is2022())
    SessionKey2022(method.Key(), salt, key);
  else
    SessionKey(method.Key(), salt, key);
  // Counting from zero again is right only because the new salt gives a new key; the same salt
  // twice would repeat nonces under one key.
  nonce_.fill(0);
  // The libsodium calls take the key with every message, so here session_ has to stay. On the
  // OpenSSL path the context holds the key and the copy is wiped below.
  if (method.Uses() == Primitive::kXChaChaPoly) return;
  if (EVP_CipherInit_ex(ctx_, method.Cipher(), nullptr, session_.data(), nullptr, encrypt ? 1 : 0) <= 0)
    CryptoFailure("cipher init");
  OPENSSL_cleanse(session_.data(), session_.size());
}

// A shorter nonce replaces only the leading bytes and leaves the rest as they were.
void AeadCipher::SetNonce(std::span<const std::byte> nonce) {
  std::memcpy(nonce_.data(), nonce.data(), std::min(nonce.size(), nonce_.size()));
}

// Adds one to a little-endian number, carrying while a byte wraps to zero: FF 00 becomes 00 01.
void AeadCipher::StepNonce() {
  for (size_t i = 0; i < method_->NonceSize(); ++i) {
    if (++nonce_[i] != 0) break;
  }
}

// Writes n bytes of ciphertext and then the tag, so `out` needs n + kTagSize bytes. The nonce
// moves on afterwards, and the peer must open messages in the same order.
void AeadCipher::Seal(const std::byte* in, size_t n, std::byte* out) {
  auto* o = reinterpret_cast<unsigned char*>(out);
  if (method_->Uses() == Primitive::kXChaChaPoly) {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(o, o + n, nullptr, reinterpret_cast<const unsigned char*>(in),
                                                        n, nullptr, 0, nullptr, nonce_.data(), session_.data());
    StepNonce();
    return;
  }
  int len = 0;
  // Null cipher and key with -1 for the direction keep what Init set and change only the nonce.
  // The tag can be fetched only after the final call.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), -1) <= 0 ||
      EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) <= 0 ||
      EVP_CipherFinal_ex(ctx_, o + len, &len) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + n) <= 0)
    CryptoFailure("seal");
  StepNonce();
}

bool AeadCipher::Open(const std::byte* in, size_t n, std::byte* out) {
  // Keeps the subtraction below from wrapping. The nonce does not move, as nothing was opened.
  if (n < kTagSize) return false;
  size_t body = n - kTagSize;
  if (method_->Uses() == Primitive::kXChaChaPoly) {
    bool ok = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                  reinterpret_cast<unsigned char*>(out), nullptr, reinterpret_cast<const unsigned char*>(in), body,
                  reinterpret_cast<const unsigned char*>(in + body), nullptr, 0, nonce_.data(), session_.data()) == 0;
    // Moves on even when the tag was wrong, so a failed message still uses up its nonce.
    StepNonce();
    return ok;
  }
  unsigned char tag[kTagSize];
  // The control call takes a non-const pointer, so the tag is copied out of the const input.
  std::memcpy(tag, in + body, kTagSize);
  auto* o = reinterpret_cast<unsigned char*>(out);
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_.data(), -1) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) <= 0 ||
      EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(body)) <= 0)
    return false;
  // The tag is verified only here, when the plaintext is already in `out`; on false the caller
  // must not use those bytes.
  bool ok = EVP_CipherFinal_ex(ctx_, o + len, &len) > 0;
  StepNonce();
  return ok;
}

}  // namespace quorlane::shadowsocks

namespace quorlane::shadowsocks {

StreamCipher::StreamCipher() : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) CryptoFailure("cipher context");
}

StreamCipher::~StreamCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(state_.data(), state_.size());
}

// Must run before Apply, with an IV as long as the method's salt size. It sets up either the RC4
// state held in this object or the OpenSSL context, and rc4_ tells Apply which one to use.
void StreamCipher::Init(const Method& method, std::span<const std::byte> iv, bool encrypt) {
  const auto* key = reinterpret_cast<const unsigned char*>(method.Key().data());
  const auto* nonce = reinterpret_cast<const unsigned char*>(iv.data());
  rc4_ = method.Uses() == Primitive::kRc4Md5;
  if (rc4_) {
    // The RC4 key of one IV: MD5 over the master key and the IV.
    unsigned char session[MD5_DIGEST_LENGTH];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_DigestUpdate(md, key, method.KeySize());
    EVP_DigestUpdate(md, nonce, iv.size());
    EVP_DigestFinal_ex(md, session, nullptr);
    EVP_MD_CTX_free(md);
    for (size_t i = 0; i < state_.size(); ++i) state_[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    // The RC4 key schedule: each entry is swapped with one picked by the running sum `j`, which
    // wraps at 256. The 16 session bytes are used over and over, so entry 16 takes session[0]
    // again.
    for (size_t i = 0; i < state_.size(); ++i) {
      j = static_cast<uint8_t>(j + state_[i] + session[i % sizeof session]);
      std::swap(state_[i], state_[j]);
    }
    i_ = j_ = 0;
    OPENSSL_cleanse(session, sizeof session);
    return;
  }
  // ChaCha20 takes a little-endian block counter (from 0) and then the
  // nonce. XChaCha20 is ChaCha20 under the HChaCha20 subkey of the IV's
  // first 16 bytes, with the last 8 as nonce.
  unsigned char counter_nonce[16] = {};
  unsigned char subkey[32];
  // These defaults serve the CTR and CFB methods as they are; the two branches below replace them
  // for the ChaCha20 kinds.
  const EVP_CIPHER* cipher = method.Cipher();
  const unsigned char* cipher_key = key;
  const unsigned char* cipher_iv = nonce;
  if (method.Uses() == Primitive::kChaCha20) {
    // Four zero counter bytes and the 12-byte nonce fill the 16 bytes.
    std::memcpy(counter_nonce + 4, nonce, 12);
    cipher = EVP_chacha20();
    cipher_iv = counter_nonce;
  } else if (method.Uses() == Primitive::kXChaCha20) {
    crypto_core_hchacha20(subkey, nonce, key, nullptr);
    std::memcpy(counter_nonce + 8, nonce + 16, 8);
    cipher = EVP_chacha20();
    cipher_key = subkey;
    cipher_iv = counter_nonce;
  }
  // The direction matters for CFB, which feeds the ciphertext back; CTR and ChaCha20 do the same
  // XOR both ways.
  if (EVP_CipherInit_ex(ctx_, cipher, nullptr, cipher_key, cipher_iv, encrypt ? 1 : 0) <= 0)
    CryptoFailure("stream cipher init");
  OPENSSL_cleanse(subkey, sizeof subkey);
}

// The keystream carries on between calls: 10 bytes and then 5 come out the same as 15 at once.
// Skipping or repeating bytes would garble what follows.
void StreamCipher::Apply(const std::byte* in, size_t n, std::byte* out) {
  auto* o = reinterpret_cast<uint8_t*>(out);
  const auto* p = reinterpret_cast<const uint8_t*>(in);
  if (rc4_) {
    for (size_t k = 0; k < n; ++k) {
      i_ = static_cast<uint8_t>(i_ + 1);
      j_ = static_cast<uint8_t>(j_ + state_[i_]);
      std::swap(state_[i_], state_[j_]);
      o[k] = p[k] ^ state_[static_cast<uint8_t>(state_[i_] + state_[j_])];
    }
    return;
  }
  // Large writes go in slices that fit an int.
  while (n > 0) {
    int slice = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int len = 0;
    // These ciphers put out as many bytes as they take in, so both pointers advance by `slice` and
    // `len` is not needed.
    if (EVP_CipherUpdate(ctx_, o, &len, p, slice) <= 0) CryptoFailure("stream cipher");
    o += slice;
    p += slice;
    n -= static_cast<size_t>(slice);
  }
}

}  // namespace quorlane::shadowsocks
