// AddrPortValue: an IP address and a port as one text, "192.0.2.1:443" or
// "[2001:db8::1]:443".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/option/netip.h"

namespace quorlane::option {

struct AddrPortValue {
  Address addr;
  uint16_t port = 0;
  std::string String() const;
  bool operator==(const AddrPortValue&) const = default;
};

// An IPv6 address must be in brackets; the port is decimal, 0 to 65535.
Result<AddrPortValue> ParseAddrPort(std::string_view text);

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::AddrPortValue> {
  static Error Read(const Value& v, option::AddrPortValue& out, DecodeState& state);
  static Result<Value> Write(const option::AddrPortValue& a, EncodeState&) { return Value(a.String()); }
  static bool IsEmpty(const option::AddrPortValue&) { return false; }
};

}  // namespace quorlane::json
