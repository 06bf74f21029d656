/*
 * Counts TLS records by their length fields alone, however the stream is cut up. Feed carries a
 * half-read header and the body bytes still due over to the next call.
 */
#include "core/transport/tls/record_tally.h"

#include <algorithm>

namespace quorlane::tls {

void RecordTally::Feed(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (header_len_ < sizeof(header_)) {
      const size_t n = std::min(bytes.size(), sizeof(header_) - header_len_);
      for (size_t i = 0; i < n; ++i) header_[header_len_ + i] = static_cast<uint8_t>(bytes[i]);
      header_len_ += n;
      bytes = bytes.subspan(n);
      if (header_len_ < sizeof(header_)) return;
      body_left_ = (size_t{header_[3]} << 8) | header_[4];
    }
    // An empty body counts at once: with body_left_ 0, n is 0 and the header alone completes the
    // record.
    const size_t n = std::min(bytes.size(), body_left_);
    body_left_ -= n;
    bytes = bytes.subspan(n);
    if (body_left_ == 0) {
      header_len_ = 0;
      ++records_;
    }
  }
}

bool IsPartialRecord(std::span<const std::byte> bytes) {
  // TLS 1.2 allows 2048 bytes of expansion over 2^14 of plaintext.
  constexpr size_t kMaxBody = (1 << 14) + 2048;
  if (bytes.size() < 5) return true;
  const size_t body = (static_cast<size_t>(bytes[3]) << 8) | static_cast<size_t>(bytes[4]);
  // A length field of 5 waits for 10 bytes.
  return body <= kMaxBody && bytes.size() < 5 + body;
}

}  // namespace quorlane::tls
