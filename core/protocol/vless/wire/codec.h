// The VLESS wire format as pure functions over byte spans: user IDs and
// their text forms, the addons (a protobuf message carrying the flow), the
// request and response headers and the length prefix of plain UDP
// datagrams. The connections and the server build on these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::vless {

using Uuid = std::array<std::byte, 16>;

inline constexpr uint8_t kVersion = 0;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrFqdn = 2;
inline constexpr uint8_t kAddrIPv6 = 3;

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

// Version, ID, addons length, the longest addons, command, port, type and
// a 255-byte name.
inline constexpr size_t kMaxAddonsLength = 255;
inline constexpr size_t kMaxRequestLength = 1 + 16 + 1 + kMaxAddonsLength + 1 + 2 + 1 + 1 + 255;

// The ID of a "uuid" text: the canonical form, the 32 digits alone, either
// in braces or after "urn:uuid:"; any other text names the version-5
// UUID of its bytes under the all-zero namespace.
Uuid UuidFromText(std::string_view text);
// Lowercase 8-4-4-4-12 form.
std::string UuidString(const Uuid& id);

// The addons message: field 1 is the flow, field 2 a seed (read and
// dropped). An empty flow writes no addons at all.
size_t AddonsLength(std::string_view flow);
void PutAddons(std::byte* out, std::string_view flow);
// "bad addons" for a message that is not protobuf or whose flow field is
// not a length-delimited string.
Result<std::string> ParseAddons(std::span<const std::byte> addons);

struct Request {
  Uuid user{};
  std::string flow;
  uint8_t command = kCommandTCP;
  network::Socksaddr destination;  // none for the Mux command and unknown commands
};

// Bytes the request header takes; "fqdn too long" for a name over 255
// bytes, "unsupported address" for no address on a TCP or UDP request.
Result<size_t> RequestLength(const Request& request);
// Writes the header (RequestLength bytes, already checked) at `out`.
void PutRequest(std::byte* out, const Request& request);

// How far a request header at the front of some bytes has been read.
struct RequestScan {
  bool complete = false;
  // Complete: the header's length; else the bytes needed to go on.
  size_t size = 0;
  Request request;  // filled once complete
};
// Reads a request header from its first byte. Fails with "unknown
// version: N", "bad addons" and, for TCP and UDP, "unknown address type:
// N" and "bad address". The ID is left for the caller to check; a command
// other than TCP and UDP ends the header after the command byte.
Result<RequestScan> ScanRequest(std::span<const std::byte> in);

// The server's response: the request's version and no addons.
inline constexpr size_t kResponseLength = 2;
void PutResponse(std::byte* out);
// Reads the response at the front of `in`: its length once whole, nothing
// while short; "unexpected response version: N" for another version.
Result<std::optional<size_t>> ScanResponse(std::span<const std::byte> in);

// Plain VLESS UDP: each datagram after a big-endian 16-bit length.
inline constexpr size_t kPacketLengthSize = 2;
inline void PutPacketLength(std::byte* out, uint16_t length) {
  out[0] = static_cast<std::byte>(length >> 8);
  out[1] = static_cast<std::byte>(length);
}
inline uint16_t PacketLength(std::span<const std::byte, kPacketLengthSize> in) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]));
}

}  // namespace quorlane::vless
