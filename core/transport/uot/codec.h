// The UDP-over-TCP wire format as pure functions over bytes: the request
// that opens a version 2 stream and the frame in front of every datagram.
// A parser returns the bytes its item takes, 0 when `data` ends before the
// item does, or the error of a malformed item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"
#include "core/common/socks/address.h"

namespace quorlane::uot {

inline constexpr uint8_t kLegacyVersion = 1;
inline constexpr uint8_t kVersion = 2;

// The request of a version 2 stream: in connect mode every datagram goes to
// `destination` and frames carry no address.
struct Request {
  bool connect = false;
  network::Socksaddr destination;
};
inline constexpr size_t kMaxRequestLength = 1 + socks::kMaxAddressLength;
Result<size_t> ParseRequest(std::span<const std::byte> data, Request& out);
// Writes the request (the destination must have a SOCKS5 form); returns its length.
size_t PutRequest(std::span<std::byte, kMaxRequestLength> out, const Request& request);

// A datagram's frame header: the address (absent in connect mode) and the
// payload length that follows.
inline constexpr size_t kMaxFrameHeader = socks::kMaxAddressLength + 2;
inline constexpr size_t kMaxPayload = 65535;
struct FrameHeader {
  network::Socksaddr address;
  size_t length = 0;
};
Result<size_t> ParseFrameHeader(std::span<const std::byte> data, bool with_address, FrameHeader& out);
// The header length for `address` (null in connect mode); 0 when the
// address has no SOCKS5 form.
size_t FrameHeaderLength(const network::Socksaddr* address);
// Writes the header (FrameHeaderLength bytes) at `out`.
void PutFrameHeader(std::byte* out, const network::Socksaddr* address, size_t length);

// Bytes the SOCKS5 address at the front of `data` takes; 0 when `data`
// ends before its length is known or before it ends.
Result<size_t> AddressPrefixLength(std::span<const std::byte> data);

}  // namespace quorlane::uot
