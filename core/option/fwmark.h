// FwMark: a routing mark, read from a number or from a number literal text
// ("255", "0xff", "0o377", "0b1111_1111") and written as "0x..." hex.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::option {

struct FwMark {
  uint32_t value = 0;
  bool operator==(const FwMark&) const = default;
};

// An unsigned literal with an optional base prefix ("0x", "0o", "0b", or a
// leading "0" for octal) and "_" between digits.
Result<uint32_t> ParseMark(std::string_view text);

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::FwMark> {
  static Error Read(const Value& v, option::FwMark& out, DecodeState& state);
  static Result<Value> Write(option::FwMark m, EncodeState&);
  static bool IsEmpty(option::FwMark m) { return m.value == 0; }
};

}  // namespace quorlane::json
