// IP addresses and prefixes as the configuration writes them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::option {

using Address = boost::asio::ip::address;

// An address with a prefix length; host bits are kept as written.
struct Prefix {
  Address addr;
  int bits = 0;

  bool IsSingleIP() const { return bits == (addr.is_v4() ? 32 : 128); }
  // "addr/bits".
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

// An IPv4 or IPv6 address text (an IPv6 zone is allowed).
Result<Address> ParseAddress(std::string_view text);
// "address/bits"; no zone, bits in decimal without leading zeros.
Result<Prefix> ParsePrefix(std::string_view text);
// The full-length prefix of an address.
Prefix HostPrefix(const Address& addr);

// A prefix, or a bare address standing for its host prefix.
struct PrefixOrAddress {
  Prefix prefix;
  bool operator==(const PrefixOrAddress&) const = default;
};
// A prefix text only.
struct PrefixValue {
  Prefix prefix;
  bool operator==(const PrefixValue&) const = default;
};
// An address text; used as std::optional<AddressValue> where absent counts.
struct AddressValue {
  Address addr;
  bool operator==(const AddressValue&) const = default;
};

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::PrefixOrAddress> {
  static Error Read(const Value& v, option::PrefixOrAddress& out, DecodeState& state);
  static Result<Value> Write(const option::PrefixOrAddress& p, EncodeState&);
  static bool IsEmpty(const option::PrefixOrAddress&) { return false; }
};
template <>
struct Codec<option::PrefixValue> {
  static Error Read(const Value& v, option::PrefixValue& out, DecodeState& state);
  static Result<Value> Write(const option::PrefixValue& p, EncodeState&) { return Value(p.prefix.String()); }
  static bool IsEmpty(const option::PrefixValue&) { return false; }
};
template <>
struct Codec<option::AddressValue> {
  static Error Read(const Value& v, option::AddressValue& out, DecodeState& state);
  static Result<Value> Write(const option::AddressValue& a, EncodeState&) { return Value(a.addr.to_string()); }
  static bool IsEmpty(const option::AddressValue&) { return false; }
};

}  // namespace quorlane::json
