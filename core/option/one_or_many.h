// OneOrMany<T>: a list that the configuration may also give as one bare
// element. A one-element list is written back as the bare element.
#pragma once

#include <vector>

#include "core/common/json/codec.h"

namespace quorlane::option {

template <typename T>
class OneOrMany : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  OneOrMany() = default;
  OneOrMany(std::vector<T> items) : std::vector<T>(std::move(items)) {}  // NOLINT
};

}  // namespace quorlane::option

namespace quorlane::json {

template <typename T>
struct Codec<option::OneOrMany<T>> {
  // One T first, then a list of T; both failing gives "(first | second)",
  // or the text alone when both read the same.
  static Error Read(const Value& v, option::OneOrMany<T>& out, DecodeState& state) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    DecodeState one_state = state.Fresh(true);
    T one{};
    Error first = Decode(v, one, one_state);
    if (!first) {
      out.assign(1, std::move(one));
      return {};
    }
    DecodeState list_state = state.Fresh(true);
    std::vector<T> many;
    Error second = Decode(v, many, list_state);
    if (!second) {
      static_cast<std::vector<T>&>(out) = std::move(many);
      return {};
    }
    if (first.Text() == second.Text()) return first;
    return Join({first, second});
  }
  static Result<Value> Write(const option::OneOrMany<T>& value, EncodeState& state) {
    if (value.size() == 1) return Codec<T>::Write(value.front(), state);
    return Codec<std::vector<T>>::Write(value, state);
  }
  static bool IsEmpty(const option::OneOrMany<T>& value) { return value.empty(); }
};

}  // namespace quorlane::json
