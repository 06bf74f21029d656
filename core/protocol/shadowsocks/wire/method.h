// Shadowsocks methods: the registry of method names, the master key taken
// from the password, the AEAD cipher that seals one direction of a stream
// or one datagram, and the stream ciphers of the oldest edition.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quorlane::shadowsocks {

inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxNonceSize = 24;
inline constexpr size_t kMaxKeySize = 32;
inline constexpr size_t kMaxSaltSize = 32;
// The longest payload one stream chunk carries; the 2022 edition reads
// chunks of up to kMaxChunkPayload2022 (and writes the shorter ones).
inline constexpr size_t kMaxChunkPayload = 0x3FFF;
inline constexpr size_t kMaxChunkPayload2022 = 0xFFFF;
// A sealed length field.
inline constexpr size_t kLengthChunkSize = 2 + kTagSize;
// The most a sealed chunk adds to its payload.
inline constexpr size_t kChunkOverhead = kLengthChunkSize + kTagSize;

// How a method seals: nothing; AEAD chunks and datagrams behind a salt;
// one key stream behind an IV.
enum class MethodKind { kNone, kAead, kStream };
// The primitive under a method.
enum class Primitive { kNone, kEvpAead, kXChaChaPoly, kEvpStream, kChaCha20, kXChaCha20, kRc4Md5 };

// The wall clock the 2022 edition's timestamps are read from and checked
// against; empty means the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A client method built from a method name and a password. Shared by every
// connection of an outbound; never changes after creation.
class Method {
 public:
  // "unknown method: NAME" for a name that is not registered (case counts),
  // "missing password" for an empty password, and "NAME is not available in
  // this build" for a registered method this build cannot speak.
  // The 2022 edition's password is base64 keys joined by ":" (identity
  // keys, then the user's key), each exactly the method's key length.
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password,
                                                   WallClock clock = {});
  // A server's 2022 key: "missing psk", "decode psk: ...", "bad key" when
  // shorter than the key length; a longer one is reduced with SHA-256.
  static Result<std::shared_ptr<const Method>> NewServer2022(std::string_view name, std::string_view key,
                                                             WallClock clock = {});
  // Whether `name` is one of the 2022 edition's.
  static bool Is2022Name(std::string_view name);

  const std::string& Name() const { return name_; }
  // The time in whole Unix seconds by the method's clock.
  uint64_t UnixNow() const;
  MethodKind Kind() const { return kind_; }
  // "none": addresses and payloads travel unsealed.
  bool IsNone() const { return kind_ == MethodKind::kNone; }
  bool IsStream() const { return kind_ == MethodKind::kStream; }
  // The 2022 edition: BLAKE3 session keys, timestamped headers.
  bool Is2022() const { return is_2022_; }
  size_t MaxChunk() const { return is_2022_ ? kMaxChunkPayload2022 : kMaxChunkPayload; }
  // The identity keys a 2022 client puts in front of its request, first
  // hop first (empty without relays or several users).
  const std::vector<std::array<std::byte, kMaxKeySize>>& IdentityKeys() const { return identity_keys_; }
  Primitive Uses() const { return primitive_; }
  size_t KeySize() const { return key_size_; }
  // The salt of an AEAD method (as long as its key) or the IV of a stream
  // cipher.
  size_t SaltSize() const { return salt_size_; }
  size_t NonceSize() const { return primitive_ == Primitive::kXChaChaPoly ? 24 : 12; }
  std::span<const std::byte> Key() const { return {key_.data(), key_size_}; }
  // The OpenSSL cipher of the kEvp primitives.
  const EVP_CIPHER* Cipher() const { return cipher_; }

 private:
  std::string name_;
  MethodKind kind_ = MethodKind::kNone;
  Primitive primitive_ = Primitive::kNone;
  const EVP_CIPHER* cipher_ = nullptr;
  size_t key_size_ = 0;
  size_t salt_size_ = 0;
  bool is_2022_ = false;
  std::array<std::byte, kMaxKeySize> key_{};
  std::vector<std::array<std::byte, kMaxKeySize>> identity_keys_;
  WallClock clock_;
};
using MethodPtr = std::shared_ptr<const Method>;

// The master key of a password: MD5 chained over the password until the key
// is filled, the form every Shadowsocks implementation shares.
void PasswordKey(std::string_view password, std::span<std::byte> key);
// The session key of one salt: HKDF-SHA1 of the master key with info
// "ss-subkey".
void SessionKey(std::span<const std::byte> key, std::span<const std::byte> salt, std::span<std::byte> out);
// The 2022 edition's: BLAKE3 key derivation over the key and the salt.
void SessionKey2022(std::span<const std::byte> key, std::span<const std::byte> salt, std::span<std::byte> out);

// One direction of sealing or opening. The cipher context is made once and
// rekeyed per salt; each seal or open uses the running nonce and then steps
// it, so chunks must be handled in order.
class AeadCipher {
 public:
  AeadCipher();
  ~AeadCipher();
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // Derives the session key of `salt` and resets the nonce to zero.
  void Init(const Method& method, std::span<const std::byte> salt, bool encrypt);
  // Sets the nonce of the next seal or open (datagrams that carry their own).
  void SetNonce(std::span<const std::byte> nonce);
  // Seals `n` bytes of `in` to `out` (n + kTagSize bytes; may equal `in`).
  void Seal(const std::byte* in, size_t n, std::byte* out);
  // Opens `n` sealed bytes (tag included) of `in` into `out` (n - kTagSize
  // bytes; may equal `in`). False when the tag does not match.
  bool Open(const std::byte* in, size_t n, std::byte* out);

 private:
  void StepNonce();

  EVP_CIPHER_CTX* ctx_;
  const Method* method_ = nullptr;
  std::array<unsigned char, kMaxNonceSize> nonce_{};
  // The session key, kept for the primitives that take it per call.
  std::array<unsigned char, kMaxKeySize> session_{};
};

// One direction of a stream cipher: the key stream of one IV, applied in
// order across calls.
class StreamCipher {
 public:
  StreamCipher();
  ~StreamCipher();
  StreamCipher(const StreamCipher&) = delete;
  StreamCipher& operator=(const StreamCipher&) = delete;

  void Init(const Method& method, std::span<const std::byte> iv, bool encrypt);
  // XORs the next `n` bytes of the key stream over `in` into `out` (may
  // equal `in`).
  void Apply(const std::byte* in, size_t n, std::byte* out);

 private:
  EVP_CIPHER_CTX* ctx_;
  bool rc4_ = false;
  uint8_t i_ = 0, j_ = 0;
  std::array<uint8_t, 256> state_{};
};

}  // namespace quorlane::shadowsocks
