// One DNS resource record, held by the DNS message library (ldns). Read
// from a zone-file line or from wire form; written back as either.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/result.h"

struct ldns_struct_rr;

namespace quorlane::dnsmsg {

class Record {
 public:
  Record() = default;
  Record(const Record& other);
  Record& operator=(const Record& other);
  Record(Record&& other) noexcept : rr_(std::exchange(other.rr_, nullptr)) {}
  Record& operator=(Record&& other) noexcept {
    std::swap(rr_, other.rr_);
    return *this;
  }
  ~Record();

  // One presentation line: owner, optional TTL (3600 when absent) and
  // class, type, data. Relative names are taken below the root.
  static Result<Record> ParseZoneLine(std::string_view line);
  // One record in wire form (owner, type, class, TTL, data), uncompressed.
  static Result<Record> Unpack(std::span<const uint8_t> wire);

  // The presentation line, without a line feed.
  std::string ZoneLine() const;
  // The uncompressed wire form.
  Result<std::vector<uint8_t>> Pack() const;
  // The record type number; 0 for an empty record.
  uint16_t Type() const;
  bool empty() const { return rr_ == nullptr; }
  // The library's record, for code that builds messages; null when empty.
  const ldns_struct_rr* raw() const { return rr_; }

 private:
  explicit Record(ldns_struct_rr* rr) : rr_(rr) {}
  ldns_struct_rr* rr_ = nullptr;
};

}  // namespace quorlane::dnsmsg
