// The VMess request and response headers: the instruction both header
// forms carry, its sealing under the AEAD header (auth ID, sealed length,
// nonce, sealed instruction) or the legacy one (HMAC-MD5 auth, AES-CFB
// instruction), the response header each side writes and reads, and the
// securities and request options a client chooses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"
#include "core/protocol/vmess/wire/keys.h"

namespace quorlane::vmess {

inline constexpr uint8_t kVersion = 1;

// The payload securities as the header carries them.
inline constexpr uint8_t kSecurityLegacy = 1;  // AES-128-CFB
inline constexpr uint8_t kSecurityAes128Gcm = 3;
inline constexpr uint8_t kSecurityChacha20Poly1305 = 4;
inline constexpr uint8_t kSecurityNone = 5;
inline constexpr uint8_t kSecurityZero = 6;  // read as "none" without chunks

inline constexpr uint8_t kCommandTcp = 1;
inline constexpr uint8_t kCommandUdp = 2;
inline constexpr uint8_t kCommandMux = 3;

// Request option bits.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

// The sizes of the header's parts.
inline constexpr size_t kAuthIdSize = 16;
inline constexpr size_t kSealedLengthSize = 2 + 16;
inline constexpr size_t kNonceSize = 8;
inline constexpr size_t kTagSize = 16;
// Version, IV, key, response auth, options, padding and security, reserved, command.
inline constexpr size_t kInstructionFixed = 38;
// The longest instruction: the fixed part, port, a 255-byte name, 15 bytes of padding, checksum.
inline constexpr size_t kMaxInstruction = kInstructionFixed + 2 + 2 + 255 + 15 + 4;
inline constexpr size_t kMaxRequestHeader = kAuthIdSize + kSealedLengthSize + kNonceSize + kMaxInstruction + kTagSize;
// The shortest request either header form can make (legacy, Mux command).
inline constexpr size_t kMinRequestHeader = kAuthIdSize + kInstructionFixed + 4;
inline constexpr size_t kAeadResponseHeader = kSealedLengthSize + 4 + kTagSize;
// How far a header's time may be from the reader's clock.
inline constexpr uint64_t kTimeWindowSeconds = 120;

// A security name resolved to what the header carries: "zero" is "none"
// without the chunk stream.
struct Security {
  uint8_t value = kSecurityAes128Gcm;
  bool chunk_stream = true;
};
// "" and "auto" are AES-128-GCM, or "zero" when the connection runs
// over TLS; any other unknown name is "vmess: unsupported security type: NAME".
Result<Security> ResolveSecurity(std::string_view name, bool tls);
// The request options a client sends for `security`: chunk stream,
// masking for the AEAD and "none" payloads, padding only for the AEAD
// ones (a server reads "none" chunks without it).
uint8_t RequestOptions(const Security& security, bool global_padding, bool authenticated_length);

struct RequestHeader {
  uint8_t version = kVersion;
  Key16 body_iv{};
  Key16 body_key{};
  uint8_t response_auth = 0;
  uint8_t options = 0;
  uint8_t security = kSecurityAes128Gcm;
  uint8_t command = kCommandTcp;
  network::Socksaddr destination;  // not written for the Mux command
};

// The random parts of a request, fixed by tests.
struct RequestEntropy {
  std::array<std::byte, 4> auth_rand{};
  std::array<std::byte, kNonceSize> nonce{};
  uint8_t padding_length = 0;  // 0 to 15
  std::array<std::byte, 15> padding{};
};
RequestEntropy RandomEntropy();
// A header with random IV, key and response auth.
RequestHeader NewRequestHeader(uint8_t command, const network::Socksaddr& destination, const Security& security,
                               uint8_t options);

// Writes the instruction (checksum included); 0 when the destination
// cannot be written (a name over 255 bytes).
size_t PutInstruction(const RequestHeader& header, const RequestEntropy& entropy, std::span<std::byte> out);
// Reads an instruction at the front of `plain`: its length once whole,
// nothing while short; "bad version: N", "unknown command: N", and
// checksum and address faults as errors.
Result<std::optional<size_t>> ParseInstruction(std::span<const std::byte> plain, RequestHeader& out);

// The AEAD auth ID for `unix_now`, sealed with the user's command key.
std::array<std::byte, kAuthIdSize> SealAuthId(const Key16& cmd_key, uint64_t unix_now,
                                              std::span<const std::byte, 4> rand);
// Opens an auth ID: its time, or nothing when the key does not fit.
std::optional<uint64_t> OpenAuthId(const Key16& auth_key, std::span<const std::byte, kAuthIdSize> sealed);
// KDF(cmd key, "AES Auth ID Encryption")[:16], the key OpenAuthId takes.
Key16 AuthIdKey(const Key16& cmd_key);

// The whole AEAD request header into `out` (kMaxRequestHeader bytes);
// returns its length, 0 for a destination that cannot be written.
size_t SealAeadRequest(const RequestHeader& header, const Key16& cmd_key, uint64_t unix_now,
                       const RequestEntropy& entropy, std::span<std::byte> out);
// The legacy request header: HMAC-MD5 of `timestamp` under `auth_id`
// (one of the user's IDs), then the instruction in AES-128-CFB under the
// primary ID's command key.
size_t SealLegacyRequest(const RequestHeader& header, const Uuid& auth_id, const Key16& primary_cmd_key,
                         uint64_t timestamp, const RequestEntropy& entropy, std::span<std::byte> out);
// HMAC-MD5(id, big-endian timestamp): the legacy auth.
Key16 LegacyAuth(const Uuid& id, uint64_t timestamp);
// MD5 of the timestamp four times: the legacy instruction's IV.
Key16 LegacyInstructionIv(uint64_t timestamp);

// The response direction's body key and IV: SHA-256 (AEAD) or MD5
// (legacy) of the request's.
struct ResponseKeys {
  Key16 key;
  Key16 iv;
};
ResponseKeys ResponseKeysOf(const RequestHeader& header, bool aead);

// The server's response header (response auth, option 0, no command):
// kAeadResponseHeader bytes for AEAD, 4 bytes for legacy.
size_t SealResponse(const RequestHeader& header, bool aead, std::span<std::byte> out);
// Reads the response header at the front of `in`: its length once whole,
// nothing while short; "bad response header" when it does not open or
// answers another request.
Result<std::optional<size_t>> OpenResponse(const RequestHeader& header, bool aead, std::span<const std::byte> in);

}  // namespace quorlane::vmess
