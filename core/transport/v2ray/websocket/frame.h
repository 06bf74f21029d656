// RFC 6455 frame headers as pure functions: the header a writer puts in
// front of a payload, the header a reader finds at the start of a buffer,
// and masking. Reserved bits and the masking rule are not checked: masked
// and unmasked frames are read on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlane::v2ray::websocket {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// The largest header: 2 bytes, 8 of length, 4 of masking key.
inline constexpr size_t kMaxHeader = 14;
// Control payloads above this end the stream ("frame too large"); 3 more
// than RFC 6455's 125, as the peers of this transport accept.
inline constexpr size_t kMaxControlPayload = 128;

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {};
  uint64_t length = 0;
  bool IsControl() const { return opcode & 8; }
};

// The header size for a payload of `length` with or without a mask.
size_t HeaderSize(uint64_t length, bool masked);
// Writes a FIN header into `out` (at least HeaderSize bytes); a masked
// one carries `mask`. Returns the bytes written.
size_t PutHeader(std::span<std::byte> out, uint8_t opcode, uint64_t length, const uint8_t* mask);
// Parses a header at the start of `in`: its size, or 0 when incomplete.
size_t ParseHeader(std::span<const std::byte> in, FrameHeader& header);
// XORs `in` with `mask`, `offset` bytes into the masked payload, into
// `out` (as large) in one pass; `in` is `out` or does not overlap it.
void MaskInto(std::span<std::byte> out, std::span<const std::byte> in, const uint8_t mask[4], uint64_t offset);
// The same in place.
inline void Mask(std::span<std::byte> data, const uint8_t mask[4], uint64_t offset) {
  MaskInto(data, data, mask, offset);
}

}  // namespace quorlane::v2ray::websocket
