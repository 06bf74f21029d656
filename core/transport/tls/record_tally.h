// Follows the record framing of a TLS byte stream that passes in pieces
// (what the library reads or writes through its BIO), so the connection
// knows how many records each direction has carried and whether the
// library stands between two of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlane::tls {

class RecordTally {
 public:
  void Feed(std::span<const std::byte> bytes);
  // Records that have passed whole.
  uint64_t records() const { return records_; }
  // No part of a record has passed beyond the last whole one.
  bool AtBoundary() const { return header_len_ == 0; }

 private:
  uint8_t header_[5] = {};
  size_t header_len_ = 0;
  size_t body_left_ = 0;
  uint64_t records_ = 0;
};

// `bytes` begin a record that is not all there yet, with a length TLS
// allows (a longer one is no record to wait for).
bool IsPartialRecord(std::span<const std::byte> bytes);

}  // namespace quorlane::tls
