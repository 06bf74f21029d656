/*
 * Splits a JSON object into header keys and the rest, and joins several written objects into one.
 * Decoding hands the non-header pairs to a callback; merging overlays the objects first and prunes
 * hollow values afterwards.
 */
#include "core/common/json/merge.h"

#include <algorithm>

#include "core/common/quote.h"
namespace quorlane::json {

Error DecodeExcludingKeys(const Value& object, const std::vector<std::string>& header_keys,
                          const RestDecoder& decode_rest, DecodeState& state) {
  if (!object.is_object()) return Error::New("expected json object start, but starts with " + FirstToken(object));
  Value rest = Value::object();
  for (auto it = object.begin(); it != object.end(); ++it)
    if (std::find(header_keys.begin(), header_keys.end(), it.key()) == header_keys.end()) rest[it.key()] = it.value();
  if (decode_rest) return decode_rest(rest, state);
  if (!rest.empty()) return Error::New("unexpected key: " + Escape(rest.begin().key()));
  return {};
}

bool IsHollow(const Value& v) {
  // Scalars and null count as content, so they are kept.
  if (!v.is_object() && !v.is_array()) return false;
  for (const auto& item : v)
    if (!IsHollow(item)) return false;
  return true;
}

Result<Value> MergeValues(std::vector<Value> values) {
  // A lone value skips both passes: it may be a non-object, and its hollow pairs stay.
  if (values.size() == 1) return std::move(values.front());
  Value merged = Value::object();
  for (auto& v : values) {
    if (v.is_null()) continue;
    if (!v.is_object()) return Error::New("merge objects: expected an object, got " + FirstToken(v));
    for (auto it = v.begin(); it != v.end(); ++it) merged[it.key()] = std::move(it.value());
  }
  // Pruning waits for the full merge, so a later hollow value still replaces an earlier one:
  // {"a":1} then {"a":{}} yields {}.
  Value out = Value::object();
  for (auto it = merged.begin(); it != merged.end(); ++it)
    if (!IsHollow(it.value())) out[it.key()] = std::move(it.value());
  return out;
}

}  // namespace quorlane::json
