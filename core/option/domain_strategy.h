// DomainStrategy: which address families a resolved name may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/option/codec_util.h"

namespace quorlane::option {

enum class DomainStrategy : uint8_t {
  kAsIs = 0,
  kPreferIPv4 = 1,
  kPreferIPv6 = 2,
  kIPv4Only = 3,
  kIPv6Only = 4,
};

// The written name; "" for kAsIs, the decimal number for a value outside
// the table.
inline std::string String(DomainStrategy s) {
  switch (s) {
    case DomainStrategy::kAsIs:
      return "";
    case DomainStrategy::kPreferIPv4:
      return "prefer_ipv4";
    case DomainStrategy::kPreferIPv6:
      return "prefer_ipv6";
    case DomainStrategy::kIPv4Only:
      return "ipv4_only";
    case DomainStrategy::kIPv6Only:
      return "ipv6_only";
  }
  return std::to_string(static_cast<unsigned>(s));
}

// "as_is" and "" are kAsIs.
inline std::optional<DomainStrategy> DomainStrategyFromName(std::string_view name) {
  if (name.empty() || name == "as_is") return DomainStrategy::kAsIs;
  for (uint8_t i = 1; i <= 4; ++i)
    if (String(static_cast<DomainStrategy>(i)) == name) return static_cast<DomainStrategy>(i);
  return std::nullopt;
}

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::DomainStrategy> {
  static Error Read(const Value& v, option::DomainStrategy& out, DecodeState& state) {
    return option::ReadNamed(v, out, state, "unknown domain strategy: ", option::DomainStrategyFromName);
  }
  static Result<Value> Write(option::DomainStrategy s, EncodeState&) { return Value(option::String(s)); }
  static bool IsEmpty(option::DomainStrategy s) { return s == option::DomainStrategy::kAsIs; }
};

}  // namespace quorlane::json
