// Reading and writing a header record together with a chosen record as one
// JSON object: {"type": ..., <the chosen record's keys>}.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/common/json/codec.h"

namespace quorlane::json {

// Reads the rest of `object` (all keys except `header_keys`, compared
// exactly) into a target. With a target, the rest is decoded by `decode_rest`
// (strict, with the context, unless the target has its own decoder);
// without one (`decode_rest` empty), any remaining key fails with
// "unexpected key: " and the key. A non-object fails with "expected json
// object start, but starts with " and its first token.
using RestDecoder = std::function<Error(const Value& rest, DecodeState& state)>;
Error DecodeExcludingKeys(const Value& object, const std::vector<std::string>& header_keys,
                          const RestDecoder& decode_rest, DecodeState& state);

// `DecodeExcluding` for a header record H and a target record T.
template <Record H, typename T>
Error DecodeExcluding(const Value& object, const H&, T* target, DecodeState& state) {
  RestDecoder decode;
  if (target)
    decode = [target](const Value& rest, DecodeState& s) {
      DecodeState inner = s.Fresh(true);
      return Decode(rest, *target, inner);
    };
  return DecodeExcludingKeys(object, RecordKeys<H>(), decode, state);
}

// Merges written objects in order: a key keeps the position where it first
// appeared and a later value replaces an earlier one. Pairs whose value is
// an empty object or list, or one holding only such values, are left out.
// A single value is returned as it is.
Result<Value> MergeValues(std::vector<Value> values);

template <typename... Records>
Result<Value> MergeObjects(EncodeState& state, const Records&... records) {
  std::vector<Value> values;
  Error error;
  auto one = [&](const auto& record) {
    if (error) return;
    auto v = Encode(record, state);
    if (!v.ok())
      error = v.error();
    else
      values.push_back(std::move(*v));
  };
  (one(records), ...);
  if (error) return error;
  return MergeValues(std::move(values));
}

// True for an empty object or list, or one that holds only such values.
bool IsHollow(const Value& v);

}  // namespace quorlane::json
