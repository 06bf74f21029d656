// UDPTimeoutCompat: an idle timeout given as whole seconds (a number) or as
// a duration text; written as the duration text.
#pragma once

#include <chrono>

#include "core/option/duration.h"

namespace quorlane::option {

struct UDPTimeoutCompat {
  std::chrono::nanoseconds value{0};
  bool operator==(const UDPTimeoutCompat&) const = default;
};

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::UDPTimeoutCompat> {
  static Error Read(const Value& v, option::UDPTimeoutCompat& out, DecodeState& state) {
    if (v.is_null()) return {};
    if (v.is_number_integer()) {
      // A count of seconds that would not fit in nanoseconds is refused
      // rather than wrapped.
      constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
      bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(kMaxSeconds)
                                         : v.get<int64_t>() >= -kMaxSeconds;
      if (!fits) return Error::New("udp timeout out of range: " + v.dump() + " seconds");
      out.value = std::chrono::seconds(v.get<int64_t>());
      return {};
    }
    option::DurationString d;
    if (Error e = Codec<option::DurationString>::Read(v, d, state)) return e;
    out.value = d.value;
    return {};
  }
  static Result<Value> Write(const option::UDPTimeoutCompat& t, EncodeState&) {
    return Value(option::FormatDuration(t.value));
  }
  static bool IsEmpty(const option::UDPTimeoutCompat& t) { return t.value.count() == 0; }
};

}  // namespace quorlane::json
