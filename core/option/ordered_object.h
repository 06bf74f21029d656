// OrderedObject<K, V>: a JSON object kept as its pairs in document order;
// each key is read by K's own reader as a JSON text.
#pragma once

#include <utility>
#include <vector>

#include "core/common/json/codec.h"

namespace quorlane::option {

// Holds a JSON object as a vector of typed pairs, so keys can be of a type with its own text form.
// The codec below passes each key and value through the codecs of K and V, and the first failure
// ends the work. No step compares keys, so two names that read to equal keys stay two pairs.
template <typename K, typename V>
struct OrderedObject {
  std::vector<std::pair<K, V>> pairs;
  bool operator==(const OrderedObject&) const = default;
};

}  // namespace quorlane::option

namespace quorlane::json {

template <typename K, typename V>
struct Codec<option::OrderedObject<K, V>> {
  static Error Read(const Value& v, option::OrderedObject<K, V>& out, DecodeState& state) {
    if (v.is_null()) {
      out.pairs.clear();
      return {};
    }
    if (!v.is_object()) return Error::New("expected json object start, but starts with " + FirstToken(v));
    // Pairs collect in a local vector, so a failure halfway leaves `out` as it was.
    std::vector<std::pair<K, V>> pairs;
    for (auto it = v.begin(); it != v.end(); ++it) {
      K key{};
      DecodeState key_state = state.Fresh(state.strict);
      if (Error e = Decode(Value(it.key()), key, key_state)) return e;
      V value{};
      DecodeState value_state = state.Fresh(state.strict);
      if (Error e = Decode(it.value(), value, value_state)) return e;
      pairs.emplace_back(std::move(key), std::move(value));
    }
    out.pairs = std::move(pairs);
    return {};
  }
  static Result<Value> Write(const option::OrderedObject<K, V>& o, EncodeState& state) {
    Value object = Value::object();
    for (const auto& [key, value] : o.pairs) {
      auto k = Codec<K>::Write(key, state);
      if (!k.ok()) return k.error();
      // A JSON name must be text: a key that writes as the number 5 fails with "unsupported map
      // key 5".
      if (!k->is_string()) return Error::New("json: unsupported map key " + k->dump());
      auto w = Codec<V>::Write(value, state);
      if (!w.ok()) return w.error();
      // Keys that write to the same text share one member, which keeps the later value.
      object[k->template get<std::string>()] = std::move(*w);
    }
    return object;
  }
  static bool IsEmpty(const option::OrderedObject<K, V>& o) { return o.pairs.empty(); }
};

}  // namespace quorlane::json
