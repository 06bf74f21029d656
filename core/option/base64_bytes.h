// Base64Bytes: a byte string written as base64 text (standard alphabet,
// padded), such as a certificate public key hash.
#pragma once

#include <string>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::option {

struct Base64Bytes {
  std::string bytes;
  bool operator==(const Base64Bytes&) const = default;
};

std::string EncodeBase64(std::string_view bytes);
// Padded standard base64; line feeds and carriage returns are skipped.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::Base64Bytes> {
  static Error Read(const Value& v, option::Base64Bytes& out, DecodeState& state);
  static Result<Value> Write(const option::Base64Bytes& b, EncodeState&) {
    return Value(option::EncodeBase64(b.bytes));
  }
  static bool IsEmpty(const option::Base64Bytes& b) { return b.bytes.empty(); }
};

}  // namespace quorlane::json
