// The Hysteria wire format as pure functions over bytes, all integers
// big-endian: the hellos on a connection's first stream, the request and
// response that open every further stream, and the UDP message of a
// relayed datagram. Parsers return the bytes one message took, 0 while it
// is incomplete, or the error of a malformed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/result.h"
#include "core/transport/quic/fragments.h"

namespace quorlane::hysteria {

using Bytes = std::span<const std::byte>;

// The protocol version the client hello begins with.
inline constexpr uint8_t kProtocolVersion = 3;
// Bounds on what a peer may send: larger fields are malformed.
inline constexpr size_t kMaxHostLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;

// Rates in bytes per second, as the sender of a hello states them.
struct Rates {
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  bool operator==(const Rates&) const = default;
};

struct ClientHello {
  Rates rates;
  std::string auth;
};
std::vector<std::byte> EncodeClientHello(const ClientHello& hello);
// Fails on another protocol version.
Result<size_t> ParseClientHello(Bytes in, ClientHello& out);

struct ServerHello {
  bool ok = false;
  Rates rates;  // what the server sends and receives at
  std::string message;
};
std::vector<std::byte> EncodeServerHello(const ServerHello& hello);
Result<size_t> ParseServerHello(Bytes in, ServerHello& out);

// What opens a stream: a TCP destination, or a UDP session (no host).
struct ClientRequest {
  bool udp = false;
  std::string host;
  uint16_t port = 0;
};
std::vector<std::byte> EncodeClientRequest(const ClientRequest& request);
Result<size_t> ParseClientRequest(Bytes in, ClientRequest& out);

struct ServerResponse {
  bool ok = false;
  uint32_t udp_session = 0;
  std::string message;
};
std::vector<std::byte> EncodeServerResponse(const ServerResponse& response);
Result<size_t> ParseServerResponse(Bytes in, ServerResponse& out);

// One datagram of a UDP session (or a fragment of one).
struct UDPMessage {
  uint32_t session_id = 0;
  std::string_view host;  // a view into the datagram
  uint16_t port = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_id = 0;
  uint8_t fragment_count = 1;
  Bytes payload;  // a view into the datagram

  quic::Fragment AsFragment() const { return {packet_id, fragment_id, fragment_count, payload}; }
};
size_t UDPHeaderSize(std::string_view host);
// Writes the header of `m` (host and payload length included) at the
// front of `out`.
void PutUDPHeader(std::span<std::byte> out, const UDPMessage& m);
// A whole QUIC datagram; views point into `in`.
Result<UDPMessage> ParseUDPMessage(Bytes in);

}  // namespace quorlane::hysteria
