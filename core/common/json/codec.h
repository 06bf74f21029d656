// Typed JSON decoding and encoding of configuration records.
//
// A record describes its keys once, in declaration order, with a member
// template `Fields(v)`:
//
//   struct ServerOptions {
//     std::string server;
//     uint16_t server_port = 0;
//     template <class V> void Fields(V& v) {
//       v.Field("server", server, json::kAlways);
//       v.Field("server_port", server_port, json::kAlways);
//     }
//   };
//
// `v.Embed(group)` flattens another record's keys into the same object, the
// way an embedded group shares its parent's JSON object. The same
// description drives reading (strict or lenient about unknown keys, exact
// then case-insensitive key match), writing (declaration order, empty
// optional keys left out) and `RecordKeys`.
//
// A value type other than a record specialises `Codec<T>` (or gives itself
// `DecodeJSON`/`EncodeJSON` members) with:
//   static Error Read(const Value&, T&, DecodeState&);
//   static Result<Value> Write(const T&, EncodeState&);
//   static bool IsEmpty(const T&);
//
// Errors. A refused key or a type mismatch is recorded in the state and
// decoding goes on, so the first of them is reported; any other error from
// a value's reader ends decoding at once.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/common/context.h"
#include "core/common/result.h"

namespace quorlane::json {

using Value = nlohmann::ordered_json;

enum FieldFlags : unsigned {
  kOmitEmpty = 0,    // the default: left out when written back empty
  kAlways = 1 << 0,  // always written, also when empty
};

// Carried through one decoding run.
struct DecodeState {
  Context ctx = Context::Background();
  bool strict = true;      // refuse keys that name no field
  Error first_soft;        // first refused key or type mismatch
  std::string_view field;  // key being read, for mismatch texts

  void Soft(Error error) {
    if (!first_soft) first_soft = std::move(error);
  }
  // A state for a nested reader that runs on its own: same context and
  // strictness, its own error record.
  DecodeState Fresh(bool strict_keys) const { return DecodeState{ctx, strict_keys, {}, {}}; }
  // The same without the decoding context.
  static DecodeState Plain(bool strict_keys) { return DecodeState{Context::Background(), strict_keys, {}, {}}; }
};

struct EncodeState {
  Context ctx = Context::Background();
};

template <typename T, typename Enable = void>
struct Codec;

// A record: a type with a `Fields` member template.
struct KeyCollector;
template <typename T>
concept Record = requires(T& t, KeyCollector& v) {
  t.Fields(v);
};

template <typename T>
concept OwnDecoder = requires(T& t, const Value& v, DecodeState& s) {
  { t.DecodeJSON(v, s) } -> std::same_as<Error>;
};
template <typename T>
concept OwnEncoder = requires(const T& t, EncodeState& s) {
  { t.EncodeJSON(s) } -> std::same_as<Result<Value>>;
};

// The JSON kind of a value as the mismatch texts name it.
std::string KindName(const Value& v);
// "json: cannot unmarshal <kind> into <field> of type <type>".
Error MismatchError(const Value& v, std::string_view type_name, const DecodeState& state);
// "json: unknown field \"key\"".
Error UnknownFieldError(std::string_view key);
// The first token of a value, as "expected json object start, but starts
// with" texts show it.
std::string FirstToken(const Value& v);
bool EqualFoldAscii(std::string_view a, std::string_view b);

// ---- entry points ---------------------------------------------------------

// Reads `value` into `out`; returns the hard error or the first soft one.
template <typename T>
Error Decode(const Value& value, T& out, DecodeState& state) {
  if (Error e = Codec<T>::Read(value, out, state)) return e;
  return state.first_soft;
}
template <typename T>
Error Decode(const Value& value, T& out, const Context& ctx, bool strict = true) {
  DecodeState state{ctx, strict, {}, {}};
  return Decode(value, out, state);
}

template <typename T>
Result<Value> Encode(const T& value, EncodeState& state) {
  return Codec<T>::Write(value, state);
}
template <typename T>
Result<Value> Encode(const T& value) {
  EncodeState state;
  return Codec<T>::Write(value, state);
}

template <typename T>
bool IsEmpty(const T& value) {
  return Codec<T>::IsEmpty(value);
}

// ---- record visitors ------------------------------------------------------

// Collects the keys a record declares, embedded groups included.
struct KeyCollector {
  std::vector<std::string> keys;
  template <typename F>
  void Field(std::string_view key, F&, unsigned = kOmitEmpty) {
    keys.emplace_back(key);
  }
  template <typename G>
  void Embed(G& group) {
    group.Fields(*this);
  }
};

template <Record T>
std::vector<std::string> RecordKeys() {
  KeyCollector collector;
  T probe{};
  probe.Fields(collector);
  return std::move(collector.keys);
}

// Reads one object into a record: each key finds its field by exact name,
// else by name without regard to letter case.
class RecordReader {
 public:
  RecordReader(const Value& object, DecodeState& state) : object_(object), state_(state) {}

  template <typename F>
  void Field(std::string_view key, F& field, unsigned = kOmitEmpty) {
    if (hard_) return;
    const Value* v = Find(key);
    if (!v) return;
    auto saved = state_.field;
    state_.field = key;
    hard_ = Codec<F>::Read(*v, field, state_);
    state_.field = saved;
  }
  template <typename G>
  void Embed(G& group) {
    group.Fields(*this);
  }

  // Before the fields run: which document key each declared key takes.
  void Bind(const std::vector<std::string>& declared);
  Error Finish();

 private:
  const Value* Find(std::string_view key) const;
  const Value& object_;
  DecodeState& state_;
  // Document keys in order, with the declared key each one was matched to.
  std::vector<std::pair<const std::string*, const Value*>> matched_;
  std::vector<std::string> matched_keys_;
  Error hard_;
};

class RecordWriter {
 public:
  explicit RecordWriter(EncodeState& state) : state_(state), object_(Value::object()) {}

  template <typename F>
  void Field(std::string_view key, const F& field, unsigned flags = kOmitEmpty) {
    if (error_) return;
    if (!(flags & kAlways) && Codec<F>::IsEmpty(field)) return;
    auto v = Codec<F>::Write(field, state_);
    if (!v.ok()) {
      error_ = v.error();
      return;
    }
    object_[std::string(key)] = std::move(*v);
  }
  template <typename G>
  void Embed(const G& group) {
    const_cast<G&>(group).Fields(*this);
  }
  Result<Value> Finish() {
    if (error_) return error_;
    return std::move(object_);
  }

 private:
  EncodeState& state_;
  Value object_;
  Error error_;
};

template <Record T>
Error ReadRecord(const Value& value, T& out, DecodeState& state) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    state.Soft(MismatchError(value, "object", state));
    return {};
  }
  RecordReader reader(value, state);
  reader.Bind(RecordKeys<T>());
  out.Fields(reader);
  return reader.Finish();
}

template <Record T>
Result<Value> WriteRecord(const T& value, EncodeState& state) {
  RecordWriter writer(state);
  const_cast<T&>(value).Fields(writer);
  return writer.Finish();
}

// ---- codecs ---------------------------------------------------------------

template <typename T>
struct Codec<T, std::enable_if_t<Record<T> || OwnDecoder<T>>> {
  static Error Read(const Value& v, T& out, DecodeState& state) {
    if constexpr (OwnDecoder<T>)
      return out.DecodeJSON(v, state);
    else
      return ReadRecord(v, out, state);
  }
  static Result<Value> Write(const T& value, EncodeState& state) {
    if constexpr (OwnEncoder<T>)
      return value.EncodeJSON(state);
    else
      return WriteRecord(value, state);
  }
  static bool IsEmpty(const T& value) {
    if constexpr (requires { value.IsEmptyJSON(); })
      return value.IsEmptyJSON();
    else
      return false;  // a record value is never empty; use std::optional
  }
};

template <>
struct Codec<bool> {
  static Error Read(const Value& v, bool& out, DecodeState& state) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return state.Soft(MismatchError(v, "bool", state)), Error();
    out = v.get<bool>();
    return {};
  }
  static Result<Value> Write(bool value, EncodeState&) { return Value(value); }
  static bool IsEmpty(bool value) { return !value; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static const char* Name() {
    if constexpr (std::is_signed_v<T>) {
      switch (sizeof(T)) {
        case 1:
          return "int8";
        case 2:
          return "int16";
        case 4:
          return "int32";
        default:
          return "int64";
      }
    } else {
      switch (sizeof(T)) {
        case 1:
          return "uint8";
        case 2:
          return "uint16";
        case 4:
          return "uint32";
        default:
          return "uint64";
      }
    }
  }
  static Error Read(const Value& v, T& out, DecodeState& state) {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n);
        return {};
      }
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        out = static_cast<T>(n);
        return {};
      }
    }
    state.Soft(MismatchError(v, Name(), state));
    return {};
  }
  static Result<Value> Write(T value, EncodeState&) { return Value(value); }
  static bool IsEmpty(T value) { return value == 0; }
};

template <>
struct Codec<double> {
  static Error Read(const Value& v, double& out, DecodeState& state) {
    if (v.is_null()) return {};
    if (!v.is_number()) return state.Soft(MismatchError(v, "float64", state)), Error();
    out = v.get<double>();
    return {};
  }
  static Result<Value> Write(double value, EncodeState&) { return Value(value); }
  static bool IsEmpty(double value) { return value == 0; }
};

template <>
struct Codec<std::string> {
  static Error Read(const Value& v, std::string& out, DecodeState& state) {
    if (v.is_null()) return {};
    if (!v.is_string()) return state.Soft(MismatchError(v, "string", state)), Error();
    out = v.get<std::string>();
    return {};
  }
  static Result<Value> Write(const std::string& value, EncodeState&) { return Value(value); }
  static bool IsEmpty(const std::string& value) { return value.empty(); }
};

// A raw JSON value, kept as it was read.
template <>
struct Codec<Value> {
  static Error Read(const Value& v, Value& out, DecodeState&) {
    out = v;
    return {};
  }
  static Result<Value> Write(const Value& value, EncodeState&) { return value; }
  static bool IsEmpty(const Value& value) { return value.is_null(); }
};

// Absent differs from zero: null or a missing key leave it empty.
template <typename T>
struct Codec<std::optional<T>> {
  static Error Read(const Value& v, std::optional<T>& out, DecodeState& state) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out, state);
  }
  static Result<Value> Write(const std::optional<T>& value, EncodeState& state) {
    if (!value) return Value();
    return Codec<T>::Write(*value, state);
  }
  static bool IsEmpty(const std::optional<T>& value) { return !value.has_value(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Error Read(const Value& v, std::vector<T>& out, DecodeState& state) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return state.Soft(MismatchError(v, "array", state)), Error();
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      out.emplace_back();
      if (Error e = Codec<T>::Read(item, out.back(), state)) return e;
    }
    return {};
  }
  static Result<Value> Write(const std::vector<T>& value, EncodeState& state) {
    Value array = Value::array();
    for (const auto& item : value) {
      auto v = Codec<T>::Write(item, state);
      if (!v.ok()) return v.error();
      array.push_back(std::move(*v));
    }
    return array;
  }
  static bool IsEmpty(const std::vector<T>& value) { return value.empty(); }
};

// A map with text keys, written with its keys in byte order.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Error Read(const Value& v, std::map<std::string, T>& out, DecodeState& state) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return state.Soft(MismatchError(v, "object", state)), Error();
    for (const auto& [key, item] : v.items()) {
      T value{};
      if (Error e = Codec<T>::Read(item, value, state)) return e;
      out[key] = std::move(value);
    }
    return {};
  }
  static Result<Value> Write(const std::map<std::string, T>& value, EncodeState& state) {
    Value object = Value::object();
    for (const auto& [key, item] : value) {
      auto v = Codec<T>::Write(item, state);
      if (!v.ok()) return v.error();
      object[key] = std::move(*v);
    }
    return object;
  }
  static bool IsEmpty(const std::map<std::string, T>& value) { return value.empty(); }
};

}  // namespace quorlane::json
