/*
 * Turns frame headers into bytes and back, and applies the masking key. HeaderSize and PutHeader
 * choose between the same three length forms, which ParseHeader reads back. No state is kept
 * between calls, so a caller that masks a payload in pieces passes the offset of each piece.
 */
#include "core/transport/v2ray/websocket/frame.h"

#include <cstring>

namespace quorlane::v2ray::websocket {

size_t HeaderSize(uint64_t length, bool masked) {
  // A payload of 125 bytes needs a 2-byte header, 126 needs 4 and 65536 needs 10; a mask adds 4.
  size_t size = length < 126 ? 2 : length < 65536 ? 4 : 10;
  return masked ? size + 4 : size;
}

size_t PutHeader(std::span<std::byte> out, uint8_t opcode, uint64_t length, const uint8_t* mask) {
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  p[0] = static_cast<uint8_t>(0x80 | opcode);
  uint8_t mask_bit = mask ? 0x80 : 0;
  size_t at = 2;
  if (length < 126) {
    p[1] = static_cast<uint8_t>(mask_bit | length);
  } else if (length < 65536) {
    // A length of 300 (0x012C) is written as 126, 0x01, 0x2C, high byte first.
    p[1] = mask_bit | 126;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    at = 4;
  } else {
    p[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  if (mask) {
    std::memcpy(p + at, mask, 4);
    at += 4;
  }
  return at;
}

size_t ParseHeader(std::span<const std::byte> in, FrameHeader& h) {
  // 0 asks for more input, here and below; h may be partly filled by then and must not be used.
  if (in.size() < 2) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  h.fin = p[0] & 0x80;
  h.opcode = p[0] & 0x0f;
  h.masked = p[1] & 0x80;
  uint8_t len7 = p[1] & 0x7f;
  size_t at = 2;
  if (len7 == 126) {
    if (in.size() < 4) return 0;
    h.length = (uint64_t{p[2]} << 8) | p[3];
    at = 4;
  } else if (len7 == 127) {
    if (in.size() < 10) return 0;
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
    at = 10;
  } else {
    h.length = len7;
  }
  if (h.masked) {
    if (in.size() < at + 4) return 0;
    std::memcpy(h.mask, p + at, 4);
    at += 4;
  }
  return at;
}

void MaskInto(std::span<std::byte> out, std::span<const std::byte> in, const uint8_t mask[4], uint64_t offset) {
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  size_t n = in.size();
  size_t i = 0;
  // Word at a time once the key is aligned to the offset.
  uint8_t rotated[4];
  // With offset 5, rotated holds mask bytes 1, 2, 3, 0.
  for (int k = 0; k < 4; ++k) rotated[k] = mask[(offset + k) & 3];
  uint32_t word;
  std::memcpy(&word, rotated, 4);
  uint64_t wide = (uint64_t{word} << 32) | word;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= wide;
    std::memcpy(dst + i, &v, 8);
  }
  // i is a multiple of 8 at this point, so i & 3 stays in step with the rotated key.
  for (; i < n; ++i) dst[i] = src[i] ^ rotated[i & 3];
}

}  // namespace quorlane::v2ray::websocket
