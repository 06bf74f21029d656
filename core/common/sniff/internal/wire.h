// Big-endian reads at fixed offsets of a byte run; the caller checks the
// bounds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlane::sniff {

inline uint8_t U8(std::span<const std::byte> b, size_t at) { return static_cast<uint8_t>(b[at]); }
inline uint16_t U16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>(U8(b, at) << 8 | U8(b, at + 1));
}
inline uint32_t U32(std::span<const std::byte> b, size_t at) { return uint32_t{U16(b, at)} << 16 | U16(b, at + 2); }
inline uint64_t U64(std::span<const std::byte> b, size_t at) { return uint64_t{U32(b, at)} << 32 | U32(b, at + 4); }

}  // namespace quorlane::sniff
