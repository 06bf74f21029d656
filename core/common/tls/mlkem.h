// ML-KEM-768, the module-lattice key encapsulation of FIPS 203, for the
// post-quantum half of the X25519MLKEM768 key share. SHA3 and SHAKE come
// from libcrypto; the lattice arithmetic is ours. The `*Deterministic`
// forms take the random seeds as input, for the published vectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/common/tls/wire.h"

namespace quorlane::tlsengine::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

using EncapsulationKey = std::array<uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = std::array<uint8_t, kDecapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedSecret = std::array<uint8_t, kSharedSecretSize>;
using Seed = std::array<uint8_t, kSeedSize>;

struct KeyPair {
  EncapsulationKey ek;
  DecapsulationKey dk;
};

// ML-KEM.KeyGen_internal(d, z). The final standard hashes d with the
// module rank (G(d || 3)); its draft hashed d alone, and the published
// step-by-step vectors were made that way, so they check this function
// with `domain_separated` false. Encapsulation and decapsulation are the
// same in both.
void KeyGenDeterministic(const Seed& d, const Seed& z, KeyPair& out, bool domain_separated = true);
// ML-KEM.KeyGen with fresh randomness.
void KeyGen(KeyPair& out);

// ML-KEM.Encaps_internal(ek, m). Fails (false) when the key is not a
// valid encapsulation key: wrong length, or a coefficient not below q.
bool EncapsulateDeterministic(ByteSpan ek, const Seed& m, Ciphertext& ct, SharedSecret& key);
bool Encapsulate(ByteSpan ek, Ciphertext& ct, SharedSecret& key);

// ML-KEM.Decaps. Fails when the ciphertext has the wrong length; a
// ciphertext that does not decrypt gives the implicit-rejection key, as
// the standard requires, not an error.
bool Decapsulate(const DecapsulationKey& dk, ByteSpan ct, SharedSecret& key);

}  // namespace quorlane::tlsengine::mlkem768
