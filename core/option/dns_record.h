// DNS response codes and resource records as the configuration writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/json/codec.h"
#include "core/dnsmsg/record.h"

namespace quorlane::option {

// A response code, read as its number or its upper-case mnemonic.
struct DNSRCode {
  int value = 0;
  bool operator==(const DNSRCode&) const = default;
};

// The mnemonic of a response code, or null when it has none.
std::optional<std::string_view> RCodeName(int code);
std::optional<int> RCodeFromName(std::string_view name);
// The code of an optional value; 0 when absent.
inline int Build(const std::optional<DNSRCode>& code) { return code ? code->value : 0; }

// One resource record, given either as a zone-file line or as its wire
// form in standard base64; written back in the form it was given in.
struct DNSRecordOptions {
  dnsmsg::Record record;
  bool fromBase64 = false;

  const dnsmsg::Record& Build() const { return record; }
};

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::DNSRCode> {
  static Error Read(const Value& v, option::DNSRCode& out, DecodeState& state);
  static Result<Value> Write(const option::DNSRCode& code, EncodeState&);
  static bool IsEmpty(const option::DNSRCode&) { return false; }
};

template <>
struct Codec<option::DNSRecordOptions> {
  static Error Read(const Value& v, option::DNSRecordOptions& out, DecodeState& state);
  static Result<Value> Write(const option::DNSRecordOptions& record, EncodeState&);
  static bool IsEmpty(const option::DNSRecordOptions& record) { return record.record.empty(); }
};

}  // namespace quorlane::json
