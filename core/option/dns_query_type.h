// DNSQueryType: a DNS resource-record type, read as its number or its
// upper-case mnemonic ("AAAA", "HTTPS") and written as the mnemonic.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::option {

enum class DNSQueryType : uint16_t {};

// The mnemonic, or the decimal number when the table has none.
std::string String(DNSQueryType t);
// Exact (case-kept) lookup of a mnemonic.
std::optional<DNSQueryType> DNSQueryTypeFromName(std::string_view name);
// The whole table, value to mnemonic, in value order.
struct DNSTypeName {
  uint16_t value;
  std::string_view name;
};
std::span<const DNSTypeName> DNSTypeNames();

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::DNSQueryType> {
  static Error Read(const Value& v, option::DNSQueryType& out, DecodeState& state);
  static Result<Value> Write(option::DNSQueryType t, EncodeState&);
  static bool IsEmpty(option::DNSQueryType t) { return static_cast<uint16_t>(t) == 0; }
};

}  // namespace quorlane::json
