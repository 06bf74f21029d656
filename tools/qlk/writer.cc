/*
 * Builds a rule-set body by appending encoded fields to one growing buffer, then packs it behind a
 * plain header. Each append method returns the writer, so calls chain, and their order is the byte
 * order of the body. Nothing is padded or tagged, so a reader must know the field sequence.
 * WriteFile is separate and takes the finished bytes.
 */
#include "tools/qlk/writer.h"

#include <zlib.h>

#include <stdexcept>

namespace quorlane::qlk::tools {

// Low seven bits go first, and the high bit marks that more follow: 300 becomes AC 02, and 0 still
// takes one byte.
BodyWriter& BodyWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out_.push_back(uint8_t(v));
  return *this;
}

BodyWriter& BodyWriter::Byte(uint8_t b) {
  out_.push_back(b);
  return *this;
}

BodyWriter& BodyWriter::Raw(std::span<const uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

BodyWriter& BodyWriter::String(std::string_view s) {
  Varint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

BodyWriter& BodyWriter::Strings(const std::vector<std::string>& list) {
  Varint(list.size());
  for (const auto& s : list) String(s);
  return *this;
}

// The count is in elements, not bytes; each value is high byte first, so 443 becomes 01 BB.
BodyWriter& BodyWriter::Uint16s(const std::vector<uint16_t>& list) {
  Varint(list.size());
  for (uint16_t v : list) {
    out_.push_back(uint8_t(v >> 8));
    out_.push_back(uint8_t(v));
  }
  return *this;
}

BodyWriter& BodyWriter::BigEndian64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(uint8_t(v >> shift));
  return *this;
}

BodyWriter& BodyWriter::Address(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    Varint(b.size());
    return Raw(b);
  }
  auto b = addr.to_v6().to_bytes();
  Varint(b.size());
  return Raw(b);
}

BodyWriter& BodyWriter::Prefix(const boost::asio::ip::address& addr, uint8_t bits) { return Address(addr).Byte(bits); }

BodyWriter& BodyWriter::IPSet(
    const std::vector<std::pair<boost::asio::ip::address, boost::asio::ip::address>>& ranges) {
  Byte(1);
  // This count is a fixed eight bytes, unlike the varint counts of the other lists.
  BigEndian64(ranges.size());
  for (const auto& [from, to] : ranges) Address(from).Address(to);
  return *this;
}

std::vector<uint8_t> WriteFile(uint8_t version, std::span<const uint8_t> body) {
  std::vector<uint8_t> out{'Q', 'L', 'K', version};
  uLongf size = compressBound(body.size());
  std::vector<uint8_t> packed(size);
  if (compress2(packed.data(), &size, body.data(), body.size(), Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("deflate failed");
  // compress2 has lowered size from the worst-case bound to the real length, so the unused tail is
  // dropped.
  out.insert(out.end(), packed.begin(), packed.begin() + size);
  return out;
}

}  // namespace quorlane::qlk::tools
