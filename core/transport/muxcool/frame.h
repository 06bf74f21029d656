// The Mux.Cool frame format as pure functions: a frame is a 2-byte
// metadata length, the metadata (sub-connection ID, status, options and,
// for a new sub-connection or an XUDP datagram, the network and the
// address, port first) and, with the data option, a 2-byte data length
// and the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/common/result.h"

namespace quorlane::muxcool {

enum class Status : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };

inline constexpr uint8_t kOptionData = 0x01;
inline constexpr uint8_t kOptionError = 0x02;

enum class Network : uint8_t { kNone = 0, kTCP = 1, kUDP = 2 };

inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrDomain = 2;
inline constexpr uint8_t kAddrIPv6 = 3;

// The name a stream is addressed to when it carries a Mux.Cool session.
inline constexpr std::string_view kMarkerName = "v1.mux.cool";

using GlobalId = std::array<std::byte, 8>;

// Metadata longer than this is refused: the longest a peer sends is a
// new UDP sub-connection to a 255-byte name with its global ID.
inline constexpr size_t kMaxMetadata = 512;
// ID, status, option, network, port, type, length byte, name, global ID.
inline constexpr size_t kMaxWrittenMetadata = 2 + 1 + 1 + 1 + 2 + 1 + 1 + 255 + 8;
// The metadata length, the metadata and the data length.
inline constexpr size_t kMaxFrameHeader = 2 + kMaxWrittenMetadata + 2;
// Data one frame carries at most.
inline constexpr size_t kMaxFrameData = 0xFFFF;

struct Metadata {
  uint16_t id = 0;
  Status status = Status::kKeep;
  uint8_t option = 0;
  // New frames, and Keep frames of XUDP: where the data goes (from the
  // client) or comes from (from the server).
  Network network = Network::kNone;
  network::Socksaddr target;
  // New UDP frames of XUDP.
  std::optional<GlobalId> global_id;

  bool HasData() const { return (option & kOptionData) != 0; }
};

// Writes the frame header for `meta` (with the data option and `data_size`
// when `meta` has it) into `out` (kMaxFrameHeader bytes); returns its
// length. A target is written for New frames and for Keep frames that
// have one; a name longer than 255 bytes gives 0.
size_t PutFrameHeader(std::byte* out, const Metadata& meta, size_t data_size);

// Parses the metadata (without its length prefix). Errors: "short
// metadata", "unknown status N", "unknown network N", "unknown address
// type N", "short address".
Result<Metadata> ParseMetadata(std::span<const std::byte> meta);

// Reads a 2-byte big-endian length.
inline uint16_t ReadLength(const std::byte* in) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(in[0]) << 8) | std::to_integer<unsigned>(in[1]));
}

}  // namespace quorlane::muxcool
