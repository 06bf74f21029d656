// HeaderMap: HTTP header names to their values; each value may be given as
// one text or a list. Written with the names in sorted order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/option/one_or_many.h"

namespace quorlane::option {

class HeaderMap : public std::map<std::string, OneOrMany<std::string>> {
 public:
  using std::map<std::string, OneOrMany<std::string>>::map;

  // The names in canonical form ("content-TYPE" -> "Content-Type"); values
  // of names that meet in one form are appended in order.
  std::map<std::string, std::vector<std::string>> Build() const;
};

// First letter and every letter after "-" upper case, the others lower.
std::string CanonicalHeaderName(std::string_view name);

inline std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

inline std::map<std::string, std::vector<std::string>> HeaderMap::Build() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, values] : *this) {
    auto& slot = out[CanonicalHeaderName(name)];
    slot.insert(slot.end(), values.begin(), values.end());
  }
  return out;
}

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::HeaderMap> {
  using Base = std::map<std::string, option::OneOrMany<std::string>>;
  static Error Read(const Value& v, option::HeaderMap& out, DecodeState& state) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return MismatchError(v, "object", state);
    Base values;
    if (Error e = Codec<Base>::Read(v, values, state)) return e;
    static_cast<Base&>(out) = std::move(values);
    return {};
  }
  static Result<Value> Write(const option::HeaderMap& m, EncodeState& state) { return Codec<Base>::Write(m, state); }
  static bool IsEmpty(const option::HeaderMap& m) { return m.empty(); }
};

}  // namespace quorlane::json
