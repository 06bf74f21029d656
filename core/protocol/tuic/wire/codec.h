// The TUIC v5 command headers as pure functions over bytes: version, type
// and the type's fields (authentication, a stream's target, a UDP packet
// fragment, a dissociation, a heartbeat), with the address form they
// share. A parser returns the bytes the header took, 0 while `data` ends
// before it does, or the error of a malformed header. Payloads (a
// stream's data, a fragment's bytes) follow the header and are not parsed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::tuic {

inline constexpr uint8_t kVersion = 5;

enum class CommandType : uint8_t {
  kAuthenticate = 0x00,
  kConnect = 0x01,
  kPacket = 0x02,
  kDissociate = 0x03,
  kHeartbeat = 0x04,
};

using Uuid = std::array<std::byte, 16>;
inline constexpr size_t kTokenSize = 32;
using Token = std::array<std::byte, kTokenSize>;

// Address types; "none" marks a packet fragment after the first.
inline constexpr uint8_t kAddressNone = 0xff;
inline constexpr uint8_t kAddressDomain = 0x00;
inline constexpr uint8_t kAddressIPv4 = 0x01;
inline constexpr uint8_t kAddressIPv6 = 0x02;
inline constexpr size_t kMaxAddressSize = 1 + 1 + 255 + 2;

// Sizes of the fixed parts.
inline constexpr size_t kAuthenticateSize = 2 + 16 + kTokenSize;
inline constexpr size_t kPacketFixedSize = 2 + 2 + 2 + 1 + 1 + 2;
inline constexpr size_t kDissociateSize = 2 + 2;
inline constexpr size_t kHeartbeatSize = 2;
inline constexpr size_t kMaxHeaderSize = kPacketFixedSize + kMaxAddressSize;

// One command header. `address` is invalid for "none"; only the fields of
// `type` are meaningful.
struct Command {
  CommandType type = CommandType::kHeartbeat;
  Uuid uuid{};
  Token token{};
  network::Socksaddr address;
  uint16_t assoc_id = 0;
  uint16_t packet_id = 0;
  uint8_t frag_total = 1;
  uint8_t frag_id = 0;
  uint16_t size = 0;  // payload bytes after a packet header
};

// The encoded size of `address` (1 for none); 0 when a domain is empty or
// longer than 255 bytes.
size_t AddressSize(const network::Socksaddr& address);
// The encoded size of `command`; 0 when its address cannot be encoded.
size_t CommandSize(const Command& command);
// Writes `command` at the front of `out` (CommandSize bytes); returns the
// bytes written, 0 when it does not fit or cannot be encoded.
size_t PutCommand(std::span<std::byte> out, const Command& command);
Result<size_t> ParseCommand(std::span<const std::byte> data, Command& out);

}  // namespace quorlane::tuic
