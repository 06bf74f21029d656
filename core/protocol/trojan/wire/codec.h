// The Trojan wire format as pure functions over byte spans: the user key,
// the SOCKS5-style address field, the request header and the datagram
// frame. The connections in protocol.h and service.h build on these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/error.h"
#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::trojan {

inline constexpr size_t kKeyLength = 56;
using KeyBytes = std::array<std::byte, kKeyLength>;

inline constexpr uint8_t kCommandTCP = 0x01;
inline constexpr uint8_t kCommandUDP = 0x03;
inline constexpr uint8_t kCommandMux = 0x7F;

inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrFqdn = 0x03;
inline constexpr uint8_t kAddrIPv6 = 0x04;

// The longest address field: type, length, a 255-byte name, port.
inline constexpr size_t kMaxAddressLength = 1 + 1 + 255 + 2;
// What a stream connection asks in front of its first payload: key, CR LF,
// command, the longest address, CR LF.
inline constexpr size_t kClientConnHeadroom = kKeyLength + 5 + kMaxAddressLength;
// Address, length and CR LF of one datagram frame.
inline constexpr size_t kPacketFrameHeadroom = kMaxAddressLength + 4;
// The UDP request with the first frame: key, CR LF, command, CR LF, the
// address twice, length, CR LF.
inline constexpr size_t kClientPacketHeadroom = kKeyLength + 2 * kMaxAddressLength + 9;

// SHA-224 of the password in lowercase hexadecimal.
KeyBytes Key(std::string_view password);

// Bytes the address field of `addr` takes; "fqdn too long" for a name over
// 255 bytes, "unsupported address" for an empty address.
Result<size_t> AddressLength(const network::Socksaddr& addr);
// Writes the field (AddressLength bytes, already checked) at `out`.
void PutAddress(std::byte* out, const network::Socksaddr& addr);

// How far an address field at the front of some bytes has been read.
struct AddressScan {
  // Bytes the field takes once complete; else the bytes needed to go on.
  size_t size = 0;
  bool complete = false;
  // When not complete: the part that is cut short ("read fqdn", …).
  const char* missing = nullptr;
};
// Fails with "unknown address family: N" on a bad type byte.
Result<AddressScan> ScanAddress(std::span<const std::byte> data);
// The address of a complete field (ScanAddress said so). A name that is an
// IP literal and an IPv4-mapped IPv6 address come back as IP addresses.
network::Socksaddr DecodeAddress(std::span<const std::byte> field);

// Length of the stream or UDP request header up to its second CR LF.
inline size_t RequestHeaderLength(size_t address_length) { return kKeyLength + 5 + address_length; }
// Writes key, CR LF, command, address, CR LF at `out`.
void PutRequestHeader(std::byte* out, const KeyBytes& key, uint8_t command, const network::Socksaddr& addr,
                      size_t address_length);
// Writes address, big-endian length, CR LF at `out` (address_length + 4).
void PutFrameHeader(std::byte* out, const network::Socksaddr& addr, size_t address_length, uint16_t length);

}  // namespace quorlane::trojan
