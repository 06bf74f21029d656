/*
 * Turns a saved download into one flat byte string and back. Writer and reader go through the same
 * fields in the same order, with no field tags, so a change to one side must be made to the other.
 */
#include "core/adapter/saved_binary.h"

#include "core/adapter/binary_reader.h"

namespace quorlane::adapter {
namespace {

constexpr uint8_t kVersion = 1;

void PutUvarint(std::vector<uint8_t>& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
  // 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A length no larger than what is left, so a damaged length never sizes an
// allocation.
Result<std::span<const uint8_t>> TakeCounted(BinaryReader& r) {
  QL_ASSIGN_OR_RETURN(uint64_t n, r.Uvarint());
  if (n > r.Remaining()) return r.Remaining() == 0 ? ErrEOF() : ErrUnexpectedEOF();
  return r.Take(static_cast<size_t>(n));
}

}  // namespace

std::vector<uint8_t> SavedBinary::MarshalBinary() const {
  std::vector<uint8_t> out;
  // Each 10 is the longest form a 64-bit length can take in groups of seven bits.
  out.reserve(1 + 10 + content.size() + 8 + 10 + last_etag.size());
  out.push_back(kVersion);
  PutUvarint(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  // The cast to unsigned keeps the bit pattern, so times before the epoch survive the round trip.
  auto seconds = static_cast<uint64_t>(last_updated.time_since_epoch().count());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(seconds >> shift));
  PutUvarint(out, last_etag.size());
  out.insert(out.end(), last_etag.begin(), last_etag.end());
  return out;
}

Error SavedBinary::UnmarshalBinary(std::span<const uint8_t> data) {
  BinaryReader r(data);
  // The byte is read only to step past it.
  if (auto version = r.Byte(); !version.ok()) return version.error();
  auto body = TakeCounted(r);
  if (!body.ok()) return body.error();
  content.assign(body->begin(), body->end());
  auto seconds = r.Int64();
  if (!seconds.ok()) return seconds.error();
  last_updated = std::chrono::sys_seconds(std::chrono::seconds(*seconds));
  auto etag = TakeCounted(r);
  if (!etag.ok()) return etag.error();
  last_etag.assign(etag->begin(), etag->end());
  return {};
}

}  // namespace quorlane::adapter
