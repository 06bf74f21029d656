/*
 * Converts between raw bytes and the structs that describe a session's preface, its smux or yamux
 * frame headers, and the request and reply that open an inner stream. Nothing here keeps state: on
 * a result of 0 the caller gathers more bytes and parses again from the same start. The Put
 * functions fill a buffer the caller provides, and those for variable items return the bytes used.
 * A header's payload stays with the caller, who reads or appends the `length` bytes behind it.
 */
#include "core/transport/mux/frame.h"

#include <algorithm>
#include <cstring>

#include "core/transport/uot/codec.h"

namespace quorlane::mux {
namespace {

// The readers do no bounds checks of their own, so a parser compares data.size() with the size it
// needs before it calls them.
uint8_t U8(std::span<const std::byte> d, size_t at) { return static_cast<uint8_t>(d[at]); }
uint16_t LE16(std::span<const std::byte> d, size_t at) { return uint16_t(U8(d, at) | U8(d, at + 1) << 8); }
uint32_t LE32(std::span<const std::byte> d, size_t at) {
  return uint32_t(U8(d, at)) | uint32_t(U8(d, at + 1)) << 8 | uint32_t(U8(d, at + 2)) << 16 |
         uint32_t(U8(d, at + 3)) << 24;
}
uint16_t BE16(std::span<const std::byte> d, size_t at) { return uint16_t(U8(d, at) << 8 | U8(d, at + 1)); }
uint32_t BE32(std::span<const std::byte> d, size_t at) {
  return uint32_t(U8(d, at)) << 24 | uint32_t(U8(d, at + 1)) << 16 | uint32_t(U8(d, at + 2)) << 8 |
         uint32_t(U8(d, at + 3));
}
void PutLE16(std::byte* out, uint16_t v) {
  out[0] = std::byte(v);
  out[1] = std::byte(v >> 8);
}
void PutLE32(std::byte* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = std::byte(v >> (8 * i));
}
void PutBE16(std::byte* out, uint16_t v) {
  out[0] = std::byte(v >> 8);
  out[1] = std::byte(v);
}
void PutBE32(std::byte* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = std::byte(v >> (24 - 8 * i));
}

}  // namespace

// `out` is written after all three bytes have passed, so a refused preface leaves it as it was.
Result<size_t> ParsePreface(std::span<const std::byte> data, Preface& out) {
  if (data.size() < kPrefaceLength) return size_t{0};
  if (U8(data, 0) != kPrefaceVersion) return Error::New("unknown multiplex version " + std::to_string(U8(data, 0)));
  uint8_t protocol = U8(data, 1);
  if (protocol < 1 || protocol > 3) return Error::New("unknown multiplex protocol " + std::to_string(protocol));
  // Flags above 1 are an error rather than ignored: 2 or 3 would set bits that have no meaning
  // here.
  if (U8(data, 2) > 1) return Error::New("unknown multiplex flags " + std::to_string(U8(data, 2)));
  out.protocol = static_cast<Protocol>(protocol);
  out.padding = U8(data, 2) == 1;
  return kPrefaceLength;
}

void PutPreface(std::span<std::byte, kPrefaceLength> out, const Preface& preface) {
  out[0] = std::byte{kPrefaceVersion};
  out[1] = std::byte(static_cast<uint8_t>(preface.protocol));
  out[2] = std::byte{preface.padding ? uint8_t{1} : uint8_t{0}};
}

// `out` may be partly filled when the result is 0 or an error, as with an update cut off after its
// first 8 bytes. Callers use it only on a nonzero length.
Result<size_t> ParseSmux(std::span<const std::byte> data, Header& out, uint8_t version) {
  if (data.size() < kSmuxHeader) return size_t{0};
  if (U8(data, 0) != version) return Error::New("smux: unknown version " + std::to_string(U8(data, 0)));
  out = Header{};
  uint8_t cmd = U8(data, 1);
  uint16_t length = LE16(data, 2);
  out.stream = LE32(data, 4);
  switch (cmd) {
    case kSmuxPsh:
      out.length = length;
      return kSmuxHeader;
    case kSmuxUpd:
      if (version == kSmuxVersion1) return Error::New("smux: unknown command " + std::to_string(cmd));
      // The length is checked before the wait for the other 8 bytes, so a malformed update fails
      // at once.
      if (length != 8) return Error::New("smux: update of " + std::to_string(length) + " bytes");
      if (data.size() < kSmuxUpdate) return size_t{0};
      out.kind = Header::kWindow;
      out.consumed = LE32(data, 8);
      out.window = LE32(data, 12);
      return kSmuxUpdate;
    case kSmuxSyn:
    case kSmuxFin:
    case kSmuxNop:
      if (length != 0) return Error::New("smux: command " + std::to_string(cmd) + " with data");
      // Open and close have no kind of their own: a SYN becomes a data header of length 0 with
      // `open` set, a FIN one with `fin` set.
      out.kind = cmd == kSmuxNop ? Header::kNop : Header::kData;
      out.open = cmd == kSmuxSyn;
      out.fin = cmd == kSmuxFin;
      return kSmuxHeader;
    default:
      return Error::New("smux: unknown command " + std::to_string(cmd));
  }
}

// A smux frame carries one command, so the tests run in order of rank: window, nop, open, then fin
// or reset. smux has no reset command, and a reset goes out as a FIN.
size_t PutSmux(std::byte* out, const Header& h, uint8_t version) {
  out[0] = std::byte{version};
  uint8_t cmd = kSmuxPsh;
  // The wire field has 16 bits, so a caller keeps data frames to 65535 bytes; 70000 would be
  // written as 4464.
  uint16_t length = static_cast<uint16_t>(h.length);
  if (h.kind == Header::kWindow) {
    cmd = kSmuxUpd;
    length = 8;
  } else if (h.kind == Header::kNop) {
    cmd = kSmuxNop;
  } else if (h.open) {
    cmd = kSmuxSyn;
  } else if (h.fin || h.reset) {
    cmd = kSmuxFin;
  }
  out[1] = std::byte{cmd};
  // SYN, FIN and NOP get length 0 whatever `h` holds, because ParseSmux refuses them with any
  // other.
  PutLE16(out + 2, cmd == kSmuxPsh || cmd == kSmuxUpd ? length : 0);
  PutLE32(out + 4, h.stream);
  if (cmd != kSmuxUpd) return kSmuxHeader;
  PutLE32(out + 8, h.consumed);
  PutLE32(out + 12, h.window);
  return kSmuxUpdate;
}

// The last header field changes meaning with the type: data bytes, window credit, ping value or
// go-away code. Only a data frame sets out.length, so a window frame of 4096 is not taken for 4096
// bytes of payload.
Result<size_t> ParseYamux(std::span<const std::byte> data, Header& out) {
  if (data.size() < kYamuxHeader) return size_t{0};
  if (U8(data, 0) != 0) return Error::New("yamux: unknown version " + std::to_string(U8(data, 0)));
  out = Header{};
  uint8_t type = U8(data, 1);
  uint16_t flags = BE16(data, 2);
  out.stream = BE32(data, 4);
  uint32_t length = BE32(data, 8);
  // Flags are independent of the type: one window frame can both open a stream and add credit.
  out.open = flags & kYamuxSyn;
  out.ack = flags & kYamuxAck;
  out.fin = flags & kYamuxFin;
  out.reset = flags & kYamuxRst;
  switch (type) {
    case kYamuxData:
      out.length = length;
      break;
    case kYamuxWindow:
      out.kind = Header::kWindow;
      out.window = length;
      break;
    case kYamuxPing:
      out.kind = Header::kPing;
      out.value = length;
      break;
    case kYamuxGoAway:
      out.kind = Header::kGoAway;
      out.value = length;
      break;
    default:
      return Error::New("yamux: unknown type " + std::to_string(type));
  }
  return kYamuxHeader;
}

size_t PutYamux(std::byte* out, const Header& h) {
  out[0] = std::byte{0};
  uint8_t type = kYamuxData;
  uint32_t length = h.length;
  switch (h.kind) {
    case Header::kWindow:
      type = kYamuxWindow;
      length = h.window;
      break;
    case Header::kPing:
      type = kYamuxPing;
      length = h.value;
      break;
    case Header::kGoAway:
      type = kYamuxGoAway;
      length = h.value;
      break;
    default:
      break;
  }
  uint16_t flags =
      (h.open ? kYamuxSyn : 0) | (h.ack ? kYamuxAck : 0) | (h.fin ? kYamuxFin : 0) | (h.reset ? kYamuxRst : 0);
  out[1] = std::byte{type};
  PutBE16(out + 2, flags);
  PutBE32(out + 4, h.stream);
  PutBE32(out + 8, length);
  return kYamuxHeader;
}

// The address length is measured first, so ParseAddress is given a whole address. The result
// counts the network byte too: an address of 7 bytes gives 8.
Result<size_t> ParseStreamRequest(std::span<const std::byte> data, StreamRequest& out) {
  if (data.empty()) return size_t{0};
  uint8_t network = U8(data, 0);
  if (network > 2) return Error::New("unknown stream network " + std::to_string(network));
  QL_ASSIGN_OR_RETURN(size_t need, uot::AddressPrefixLength(data.subspan(1)));
  if (need == 0) return size_t{0};
  size_t consumed = 0;
  QL_ASSIGN_OR_RETURN(out.destination, socks::ParseAddress(data.subspan(1, need), consumed));
  out.network = static_cast<StreamNetwork>(network);
  return 1 + consumed;
}

size_t PutStreamRequest(std::span<std::byte, kMaxRequestLength> out, const StreamRequest& request) {
  out[0] = std::byte(static_cast<uint8_t>(request.network));
  socks::PutAddress(out.data() + 1, request.destination);
  return 1 + socks::AddressLength(request.destination);
}

// Status 1 needs 3 bytes to learn the message length, then 3 + length in total. A 5-byte message
// is complete at 8 bytes.
Result<size_t> ParseStreamReply(std::span<const std::byte> data, StreamReply& out) {
  if (data.empty()) return size_t{0};
  uint8_t status = U8(data, 0);
  if (status == 0) {
    out = StreamReply{};
    return size_t{1};
  }
  if (status != 1) return Error::New("unknown stream status " + std::to_string(status));
  if (data.size() < 3) return size_t{0};
  size_t length = BE16(data, 1);
  // Testing the limit before the wait keeps a caller from gathering more than 3 + 1024 bytes for
  // one reply.
  if (length > kMaxMessage) return Error::New("stream error message of " + std::to_string(length) + " bytes");
  if (data.size() < 3 + length) return size_t{0};
  out.ok = false;
  out.message = std::string_view(reinterpret_cast<const char*>(data.data() + 3), length);
  return 3 + length;
}

size_t PutStreamReply(std::span<std::byte, kMaxReplyLength> out, bool ok, std::string_view message) {
  if (ok) {
    out[0] = std::byte{0};
    return 1;
  }
  // Longer messages are cut, not refused, so the reply fits kMaxReplyLength and the length fits
  // its 16 bits.
  message = message.substr(0, kMaxMessage);
  out[0] = std::byte{1};
  PutBE16(out.data() + 1, static_cast<uint16_t>(message.size()));
  std::memcpy(out.data() + 3, message.data(), message.size());
  return 3 + message.size();
}

}  // namespace quorlane::mux
