// DurationString: a signed nanosecond count read from and written as text
// such as "1h30m", "1.5s" or "300ms" ("d" is read as 24 hours).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::option {

struct DurationString {
  std::chrono::nanoseconds value{0};

  DurationString() = default;
  DurationString(std::chrono::nanoseconds v) : value(v) {}  // NOLINT: a plain wrapper
  bool operator==(const DurationString&) const = default;
};

// Parses sign, then terms of number and unit ("ns", "us", "µs", "μs", "ms",
// "s", "m", "h", "d"). Errors read "time: invalid duration ...",
// "time: unknown unit ..." or "time: missing unit in duration ...".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The shortest exact text: "0s", "1.5ms", "2m30s", "72h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::DurationString> {
  static Error Read(const Value& v, option::DurationString& out, DecodeState& state);
  static Result<Value> Write(const option::DurationString& d, EncodeState&) {
    return Value(option::FormatDuration(d.value));
  }
  static bool IsEmpty(const option::DurationString& d) { return d.value.count() == 0; }
};

}  // namespace quorlane::json
