// Byte counts and rates written as a number or as digits and a unit
// ("64 MB", "100 Mbps"). The unit text is kept as written so the value is
// written back the way it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::option {

// Bytes; units are 1024-based ("k", "kb", ... "e", "eb").
struct MemorySize {
  uint64_t bytes = 0;
  std::string unit;  // the text after the digits, as written; empty for a number
  bool operator==(const MemorySize&) const = default;
};

// Bytes per second; bit rates ("Mbps") and byte rates ("MBps") keep their
// letter case, other units follow the general 1000/1024 table.
struct BandwidthValue {
  uint64_t bytes_per_second = 0;
  std::string unit;
  bool operator==(const BandwidthValue&) const = default;
};

Result<MemorySize> ParseMemorySize(std::string_view text);
Result<BandwidthValue> ParseBandwidth(std::string_view text);
// The multiplier of a unit text as each type reads it; nothing when unknown.
std::optional<uint64_t> MemoryUnit(std::string_view unit);
std::optional<uint64_t> BandwidthUnit(std::string_view unit);

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::MemorySize> {
  static Error Read(const Value& v, option::MemorySize& out, DecodeState& state);
  static Result<Value> Write(const option::MemorySize& m, EncodeState&);
  static bool IsEmpty(const option::MemorySize& m) { return m.bytes == 0; }
};
template <>
struct Codec<option::BandwidthValue> {
  static Error Read(const Value& v, option::BandwidthValue& out, DecodeState& state);
  static Result<Value> Write(const option::BandwidthValue& b, EncodeState&);
  static bool IsEmpty(const option::BandwidthValue& b) { return b.bytes_per_second == 0; }
};

}  // namespace quorlane::json
