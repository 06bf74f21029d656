// A bounds-checked reader over stored bytes for the cache file's binary
// records. Running out of bytes reads as "EOF" when nothing of the item
// was there and "unexpected EOF" when only part of it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/error.h"
#include "core/common/result.h"

namespace quorlane::adapter {

const Error& ErrUnexpectedEOF();  // "unexpected EOF"

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const uint8_t> data) : data_(data) {}
  size_t Remaining() const { return data_.size() - pos_; }
  // The next `n` bytes, without copying.
  Result<std::span<const uint8_t>> Take(size_t n);
  Result<uint8_t> Byte();
  Result<uint16_t> Uint16();  // big-endian
  Result<int64_t> Int64();    // big-endian
  // Unsigned base-128, lowest group first; at most 10 bytes, 64 bits.
  Result<uint64_t> Uvarint();

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace quorlane::adapter
