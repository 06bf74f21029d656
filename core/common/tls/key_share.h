// The client's side of a key exchange for one named group: makes the share
// a ClientHello carries and, from the server's share, the shared secret.
// Groups: X25519, P-256, P-384 (libcrypto) and the hybrid X25519MLKEM768
// (ML-KEM-768 encapsulation key first, then the X25519 share; the shared
// secret is the ML-KEM secret followed by the X25519 one).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "core/common/result.h"
#include "core/common/tls/mlkem.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine {

inline constexpr uint16_t kGroupSecp256r1 = 23;
inline constexpr uint16_t kGroupSecp384r1 = 24;
inline constexpr uint16_t kGroupSecp521r1 = 25;
inline constexpr uint16_t kGroupX25519 = 29;
inline constexpr uint16_t kGroupX25519MLKEM768 = 4588;

bool IsGreaseValue(uint16_t v);
// Whether the engine can make a share of `group`.
bool SupportedGroup(uint16_t group);

class KeyShare {
 public:
  ~KeyShare();
  KeyShare(const KeyShare&) = delete;
  KeyShare& operator=(const KeyShare&) = delete;

  // A fresh key pair of `group`.
  static Result<std::unique_ptr<KeyShare>> Generate(uint16_t group);
  // The hybrid with given ML-KEM seeds and X25519 private key, for tests
  // against published values (which may come from the draft key
  // generation, see mlkem.h).
  static Result<std::unique_ptr<KeyShare>> HybridFromSeeds(const mlkem768::Seed& d, const mlkem768::Seed& z,
                                                           ByteSpan x25519_private, bool domain_separated = true);

  uint16_t group() const { return group_; }
  // The key_exchange field of the client's KeyShareEntry.
  ByteSpan public_share() const { return public_; }
  // The shared secret from the server's key_exchange field; a share of the
  // wrong size or not on the curve is an error.
  Result<Bytes> Complete(ByteSpan server_share) const;

 private:
  explicit KeyShare(uint16_t group) : group_(group) {}

  uint16_t group_;
  EVP_PKEY* ec_ = nullptr;  // the X25519 or NIST-curve key
  std::unique_ptr<mlkem768::KeyPair> kem_;
  Bytes public_;
};

// ECDH of `priv` with a peer's encoded public key of the same group.
Result<Bytes> Ecdh(EVP_PKEY* priv, uint16_t group, ByteSpan peer);

}  // namespace quorlane::tlsengine
