// Hybrid public-key encryption in its base mode (no PSK, no sender key):
// the sealing Encrypted Client Hello uses. KEMs: DHKEM over X25519 and
// P-256; KDFs: HKDF with SHA-256, SHA-384, SHA-512; AEADs: AES-128-GCM,
// AES-256-GCM, ChaCha20-Poly1305. Every primitive is libcrypto's EVP.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "core/common/result.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine::hpke {

inline constexpr uint16_t kKemP256Sha256 = 0x0010;
inline constexpr uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr uint16_t kKdfSha256 = 0x0001;
inline constexpr uint16_t kKdfSha384 = 0x0002;
inline constexpr uint16_t kKdfSha512 = 0x0003;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kMaxDigestSize = 64;

bool SupportedKem(uint16_t kem);
bool SupportedKdf(uint16_t kdf);
bool SupportedAead(uint16_t aead);
// The encapsulated key's (and the public key's) size for `kem`, 0 if unknown.
size_t EncSize(uint16_t kem);
// The AEAD key size, 0 if unknown.
size_t AeadKeySize(uint16_t aead);

struct Suite {
  uint16_t kem = kKemX25519Sha256;
  uint16_t kdf = kKdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};

// A KEM key pair. The private key is kept in its serialized form too, so a
// key record can be written back as it was read.
class KeyPair {
 public:
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  static Result<std::unique_ptr<KeyPair>> Generate(uint16_t kem);
  // DeriveKeyPair: a deterministic key from input keying material.
  static Result<std::unique_ptr<KeyPair>> Derive(uint16_t kem, ByteSpan ikm);
  // DeserializePrivateKey: a private key of the KEM's size, not zero and,
  // for P-256, below the group order.
  static Result<std::unique_ptr<KeyPair>> FromPrivate(uint16_t kem, ByteSpan private_key);

  uint16_t kem() const { return kem_; }
  ByteSpan public_key() const { return public_; }
  ByteSpan private_key() const { return private_; }
  EVP_PKEY* pkey() const { return pkey_; }

 private:
  explicit KeyPair(uint16_t kem) : kem_(kem) {}

  uint16_t kem_;
  EVP_PKEY* pkey_ = nullptr;
  Bytes public_;
  Bytes private_;
};

// The encryption context either side holds after setup. Seal is the
// sender's, Open the recipient's; each call moves the sequence number on.
class Context {
 public:
  Context() = default;
  ~Context();
  Context(Context&& o) noexcept;
  Context& operator=(Context&& o) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Appends the ciphertext and tag of `pt` to `out`.
  Error Seal(ByteSpan aad, ByteSpan pt, Bytes& out);
  // Appends the plaintext of `ct` to `out`; a forged or damaged
  // ciphertext is an error and leaves the sequence number as it was.
  Error Open(ByteSpan aad, ByteSpan ct, Bytes& out);
  // The exporter: `length` bytes bound to `exporter_context`.
  Result<Bytes> Export(ByteSpan exporter_context, size_t length) const;

  ByteSpan key() const { return {key_.data(), key_size_}; }
  ByteSpan base_nonce() const { return {base_nonce_.data(), base_nonce_.size()}; }
  ByteSpan exporter_secret() const { return {exporter_.data(), exporter_size_}; }
  uint64_t sequence() const { return seq_; }

 private:
  friend struct ContextKeying;
  Error Crypt(bool seal, ByteSpan aad, ByteSpan in, Bytes& out);

  Suite suite_;
  std::array<uint8_t, 32> key_{};
  size_t key_size_ = 0;
  std::array<uint8_t, kNonceSize> base_nonce_{};
  std::array<uint8_t, kMaxDigestSize> exporter_{};
  size_t exporter_size_ = 0;
  uint64_t seq_ = 0;
  EVP_CIPHER_CTX* cipher_ = nullptr;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// SetupBaseS: encapsulates to `recipient_public` and keys a sender context.
// `ephemeral` fixes the encapsulation key (for known-answer tests); when
// null a fresh one is made.
Result<SenderSetup> SetupBaseS(const Suite& suite, ByteSpan recipient_public, ByteSpan info,
                               const KeyPair* ephemeral = nullptr);
// SetupBaseR: decapsulates `enc` with the recipient's key pair.
Result<Context> SetupBaseR(const Suite& suite, ByteSpan enc, const KeyPair& recipient, ByteSpan info);

}  // namespace quorlane::tlsengine::hpke
