// The wire formats of a multiplexed session as pure functions over bytes:
// the session preface, the smux and yamux frame headers, and the request
// and reply at the front of every inner stream. A parser returns the bytes
// its item takes, 0 when `data` ends before the item does, or the error of
// a malformed item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/result.h"
#include "core/common/socks/address.h"
#include "core/transport/mux/names.h"

namespace quorlane::mux {

// Preface: version, protocol, flags (bit 0: the session is padded).
inline constexpr uint8_t kPrefaceVersion = 1;
inline constexpr size_t kPrefaceLength = 3;
struct Preface {
  Protocol protocol = Protocol::kH2mux;
  bool padding = false;
};
Result<size_t> ParsePreface(std::span<const std::byte> data, Preface& out);
void PutPreface(std::span<std::byte, kPrefaceLength> out, const Preface& preface);

// One frame header of either framing, as the session engine sees it.
struct Header {
  enum Kind : uint8_t { kData, kWindow, kPing, kGoAway, kNop };
  Kind kind = kData;
  bool open = false;   // the frame opens its stream
  bool ack = false;    // the frame acknowledges an opened stream or a ping
  bool fin = false;    // the sender will write no more on the stream
  bool reset = false;  // the stream is aborted
  uint32_t stream = 0;
  uint32_t length = 0;  // data bytes that follow the header
  // Window frames: yamux adds `window` to the send credit; smux sets the
  // peer's window and the bytes it has consumed.
  uint32_t window = 0;
  uint32_t consumed = 0;
  uint32_t value = 0;  // ping value, go-away code
};

// smux, version 2: version, command, length (16 bits), stream, all little
// endian; an update frame carries consumed bytes and window behind it.
// Version 1 (trojan-go's multiplexed connection) is the same without the
// update frame.
inline constexpr uint8_t kSmuxVersion = 2;
inline constexpr uint8_t kSmuxVersion1 = 1;
inline constexpr size_t kSmuxHeader = 8;
inline constexpr size_t kSmuxUpdate = kSmuxHeader + 8;
inline constexpr uint8_t kSmuxSyn = 0, kSmuxFin = 1, kSmuxPsh = 2, kSmuxNop = 3, kSmuxUpd = 4;
// A frame of another version than `version` is an error.
Result<size_t> ParseSmux(std::span<const std::byte> data, Header& out, uint8_t version = kSmuxVersion);
// Writes the frame for `h` (open, fin, data, window or nop); returns its
// length. Version 1 has no window frame: the caller sends none.
size_t PutSmux(std::byte* out, const Header& h, uint8_t version = kSmuxVersion);

// yamux: version 0, type, flags (16 bits), stream, length, big endian.
inline constexpr size_t kYamuxHeader = 12;
inline constexpr uint8_t kYamuxData = 0, kYamuxWindow = 1, kYamuxPing = 2, kYamuxGoAway = 3;
inline constexpr uint16_t kYamuxSyn = 1, kYamuxAck = 2, kYamuxFin = 4, kYamuxRst = 8;
Result<size_t> ParseYamux(std::span<const std::byte> data, Header& out);
size_t PutYamux(std::byte* out, const Header& h);

inline constexpr size_t kMaxHeader = kSmuxUpdate;

// The request at the front of an inner stream: what it carries and where to.
enum class StreamNetwork : uint8_t { kTcp = 0, kUdpConnect = 1, kUdpPacket = 2 };
struct StreamRequest {
  StreamNetwork network = StreamNetwork::kTcp;
  network::Socksaddr destination;
};
inline constexpr size_t kMaxRequestLength = 1 + socks::kMaxAddressLength;
Result<size_t> ParseStreamRequest(std::span<const std::byte> data, StreamRequest& out);
size_t PutStreamRequest(std::span<std::byte, kMaxRequestLength> out, const StreamRequest& request);

// The server's reply before any data: status 0, or status 1 with a message
// (16-bit length, at most kMaxMessage bytes).
inline constexpr size_t kMaxMessage = 1024;
inline constexpr size_t kMaxReplyLength = 3 + kMaxMessage;
struct StreamReply {
  bool ok = true;
  std::string_view message;  // points into the parsed bytes
};
Result<size_t> ParseStreamReply(std::span<const std::byte> data, StreamReply& out);
size_t PutStreamReply(std::span<std::byte, kMaxReplyLength> out, bool ok, std::string_view message);

}  // namespace quorlane::mux
