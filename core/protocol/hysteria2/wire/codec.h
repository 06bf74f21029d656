// The Hysteria2 wire format as pure functions over bytes: QUIC varints,
// the TCP request and response of a proxied stream, the UDP message of a
// relayed datagram and the headers of
// the HTTP/3 authentication. Parsers return the bytes one message took,
// 0 while it is incomplete, or the error of a malformed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"
#include "core/transport/quic/fragments.h"

namespace quorlane::hysteria2 {

using Bytes = std::span<const std::byte>;

inline constexpr uint64_t kTCPRequestID = 0x401;
inline constexpr int kStatusAuthOK = 233;
// What the authentication exchange names.
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";

// Bounds on what a peer may send: larger fields are malformed.
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;

// QUIC variable-length integers (RFC 9000, 16).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
size_t VarintSize(uint64_t v);
// Writes `v` at the front of `out` (which has VarintSize(v) bytes).
void PutVarint(std::span<std::byte> out, uint64_t v);
// Bytes taken (0: incomplete).
size_t ReadVarint(Bytes in, uint64_t& v);

// Random printable padding of a length in [min, max).
std::string RandomPadding(size_t min, size_t max);

// A proxied stream's request, "host:port" as the client wrote it.
std::vector<std::byte> EncodeTCPRequest(std::string_view address, std::string_view padding);
Result<size_t> ParseTCPRequest(Bytes in, std::string& address);

struct TCPResponse {
  bool ok = false;
  std::string message;
};
std::vector<std::byte> EncodeTCPResponse(const TCPResponse& response, std::string_view padding);
Result<size_t> ParseTCPResponse(Bytes in, TCPResponse& out);

// One datagram of a UDP session (or a fragment of one).
struct UDPMessage {
  uint32_t session_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_count = 1;
  std::string_view address;  // "host:port", a view into the datagram
  Bytes payload;             // a view into the datagram

  quic::Fragment AsFragment() const { return {packet_id, fragment_id, fragment_count, payload}; }
};
// The header's size for `address`.
size_t UDPHeaderSize(std::string_view address);
// Writes the header of `m` (address included) at the front of `out`.
void PutUDPHeader(std::span<std::byte> out, const UDPMessage& m);
// A whole QUIC datagram; views point into `in`.
Result<UDPMessage> ParseUDPMessage(Bytes in);

}  // namespace quorlane::hysteria2
