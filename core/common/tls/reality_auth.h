// The cryptography of a REALITY handshake, shared by its client and server:
// the auth key both ends derive from an X25519 agreement, the session ID
// that carries the client's sealed block, the proof a server's throw-away
// certificate carries, and the server's inspection of a ClientHello.
//
// The client's block (16 bytes before sealing): 1, 8, 1 (its version), a
// byte of the time's bits 32..39, the Unix time's low 32 bits, the 8-byte
// short ID. Sealed with AES-256-GCM under the auth key, nonce the hello
// random's bytes 20..31, additional data the whole ClientHello message
// with its session ID zeroed, the 16 bytes of ciphertext and 16 of tag are
// the session ID.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/common/tls/wire.h"

namespace quorlane::tlsengine::reality {

using Key = std::array<uint8_t, 32>;
using ShortId = std::array<uint8_t, 8>;
using Block = std::array<uint8_t, 16>;
using Proof = std::array<uint8_t, 64>;

// Where the session ID lies in a ClientHello message with a 32-byte one:
// 4 bytes of header, the legacy version, the random, the length byte.
inline constexpr size_t kSessionIdOffset = 39;
inline constexpr size_t kSessionIdSize = 32;

// HKDF-SHA256 with the shared secret as key material, the random's first
// 20 bytes as salt and "REALITY" as info.
Key DeriveAuthKey(ByteSpan shared_secret, ByteSpan hello_random);

// The block before sealing.
Block ClientBlock(uint64_t time_source_unix, uint32_t system_unix, const ShortId& short_id);

// Seals `block` into the 32 bytes of `hello`'s session ID, the message
// given with that ID zeroed (which is then the additional data).
Error SealSessionId(const Key& auth_key, const Block& block, MutableByteSpan hello);
// Opens the session ID of `hello`; false when it does not open.
bool OpenSessionId(const Key& auth_key, ByteSpan hello, Block& block);

// HMAC-SHA512 keyed with the auth key over an Ed25519 public key: the
// signature bytes of the server's temporary certificate.
Proof CertificateProof(const Key& auth_key, ByteSpan ed25519_public);

// What a server accepts.
struct ServerKeys {
  Key private_key{};
  std::vector<ShortId> short_ids;      // empty: the all-zero ID alone
  std::vector<std::string> server_names;
  int64_t max_time_difference_ms = 0;  // 0: any time stamp
};

// An authenticated client.
struct Accepted {
  Key auth_key{};
  std::array<uint8_t, 3> version{};
  uint32_t time = 0;
  ShortId short_id{};
};

// Decides whether the ClientHello message `hello` (header included)
// authenticates under `keys` at `now_unix_ms`; the error says why not.
Result<Accepted> InspectClientHello(ByteSpan hello, const ServerKeys& keys, int64_t now_unix_ms);

}  // namespace quorlane::tlsengine::reality
