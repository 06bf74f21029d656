// Small helpers shared by the value types' JSON readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/common/json/codec.h"

namespace quorlane::option {

// The value as text; a non-text is a type mismatch, returned so that the
// caller's reader ends decoding with it.
inline Error ReadText(const json::Value& v, std::string& out, const json::DecodeState& state) {
  if (!v.is_string()) return json::MismatchError(v, "string", state);
  out = v.get<std::string>();
  return {};
}

// Reads `v` as a T on its own (fresh error record): the hard error or the
// first soft one. `out` is only changed on success.
template <typename T>
Error TryDecode(const json::Value& v, T& out, const json::DecodeState& state, bool strict = true) {
  json::DecodeState inner = state.Fresh(strict);
  T value{};
  if (Error e = json::Decode(v, value, inner)) return e;
  out = std::move(value);
  return {};
}

// Reads an object into a record's fields with a fresh error record, past
// the record's own reader (for readers that also take a shorter form): a
// non-object is a type mismatch; the hard error or the first soft one.
template <json::Record T>
Error ReadObject(const json::Value& v, T& out, const json::DecodeState& state, bool strict) {
  json::DecodeState inner = state.Fresh(strict);
  if (!v.is_object()) return json::MismatchError(v, "object", inner);
  if (Error e = json::ReadRecord(v, out, inner)) return e;
  return inner.first_soft;
}

// Reads an enumeration named by text. Null leaves `out` as it is.
template <typename E, typename Lookup>
Error ReadNamed(const json::Value& v, E& out, const json::DecodeState& state, std::string_view unknown, Lookup lookup) {
  if (v.is_null()) return {};
  std::string name;
  if (Error e = ReadText(v, name, state)) return e;
  std::optional<E> found = lookup(name);
  if (!found) return Error::New(std::string(unknown) + name);
  out = *found;
  return {};
}

}  // namespace quorlane::option
