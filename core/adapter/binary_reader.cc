/*
 * Decodes integers from a byte view through one shared cursor. Fixed-width reads go through Take,
 * which moves the cursor only on success; Uvarint steps byte by byte, so a failed call keeps what
 * it consumed.
 */
#include "core/adapter/binary_reader.h"

namespace quorlane::adapter {

const Error& ErrUnexpectedEOF() {
  // Never freed, so the reference stays valid even during static destruction.
  static const Error& err = *new Error(Error::New("unexpected EOF"));
  return err;
}

Result<std::span<const uint8_t>> BinaryReader::Take(size_t n) {
  if (n > Remaining()) return Remaining() == 0 ? ErrEOF() : ErrUnexpectedEOF();
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t> BinaryReader::Byte() {
  QL_ASSIGN_OR_RETURN(auto bytes, Take(1));
  return bytes[0];
}

Result<uint16_t> BinaryReader::Uint16() {
  QL_ASSIGN_OR_RETURN(auto b, Take(2));
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Result<int64_t> BinaryReader::Int64() {
  QL_ASSIGN_OR_RETURN(auto b, Take(8));
  uint64_t v = 0;
  for (uint8_t byte : b) v = v << 8 | byte;
  return static_cast<int64_t>(v);
}

Result<uint64_t> BinaryReader::Uvarint() {
  uint64_t value = 0;
  for (int i = 0, shift = 0; i < 10; ++i, shift += 7) {
    if (Remaining() == 0) return i == 0 ? ErrEOF() : ErrUnexpectedEOF();
    uint8_t b = data_[pos_++];
    if (b < 0x80) {
      // The tenth byte is shifted by 63, so only its lowest bit fits: 1 sets bit 63, 2 overflows.
      if (i == 9 && b > 1) break;
      return value | uint64_t{b} << shift;
    }
    value |= uint64_t{b & 0x7fu} << shift;
  }
  return Error::New("binary: varint overflows a 64-bit integer");
}

}  // namespace quorlane::adapter
