// The 2022 edition's stream headers without I/O: the fixed-size request
// and response headers, the request's variable header (destination,
// padding, first payload) and the identity headers that name the next
// key of a chain.
#pragma once

#include <array>
#include <chrono>
#include <span>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"
#include "core/protocol/shadowsocks/wire/method.h"

namespace quorlane::shadowsocks {

inline constexpr uint8_t kRequestType = 0;
inline constexpr uint8_t kResponseType = 1;
// Type, timestamp, length.
inline constexpr size_t kRequestHeaderSize = 1 + 8 + 2;
inline size_t ResponseHeaderSize(const Method& method) { return 1 + 8 + method.SaltSize() + 2; }
// Headers whose time differs more from ours are refused.
inline constexpr std::chrono::seconds kMaxTimeDifference{30};
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kIdentityHeaderSize = 16;

// Big-endian 64-bit numbers: timestamps, session and packet IDs.
void PutU64(std::byte* out, uint64_t v);
uint64_t GetU64(const std::byte* in);

// A header's timestamp against ours: "bad timestamp" beyond the difference.
Error CheckTimestamp(uint64_t sent, uint64_t now);

void PutRequestHeader(std::byte* out, uint64_t now, size_t variable_length);
void PutResponseHeader(std::byte* out, uint64_t now, std::span<const std::byte> request_salt, size_t length);
Error CheckRequestHeader(std::span<const std::byte> header, uint64_t now);
Error CheckResponseHeader(std::span<const std::byte> header, uint64_t now, std::span<const std::byte> request_salt);

struct VariableHeader {
  network::Socksaddr destination;
  std::span<const std::byte> payload;
};
// The request's variable header: address, padding length, padding, and
// the first payload. A request with neither padding nor payload is refused.
Result<VariableHeader> ParseVariableHeader(std::span<const std::byte> data);

// The first 16 bytes of the BLAKE3 hash of a key: what an identity header
// carries.
std::array<std::byte, kIdentityHeaderSize> KeyHash(std::span<const std::byte> key);
// The identity header of `next` under `identity` for one salt (AES of the
// key hash under the identity subkey), and its reverse.
void SealIdentity(const Method& method, std::span<const std::byte> identity, std::span<const std::byte> salt,
                  std::span<const std::byte> next, std::byte* out);
void OpenIdentity(const Method& method, std::span<const std::byte> identity, std::span<const std::byte> salt,
                  const std::byte* in, std::byte* out);

}  // namespace quorlane::shadowsocks
