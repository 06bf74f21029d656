// TLS enumerations: client authentication of a server, curve preferences
// (named-group identifiers) and the ShadowTLS wildcard SNI mode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/option/codec_util.h"

namespace quorlane::option {

// Three TLS enums and the JSON codecs that carry them as text names. Each Read passes its FromName
// lookup and an error prefix to ReadNamed, and each Write goes the other way through the matching
// Name lookup. The codecs differ in how they write a value outside the name table and in what they
// count as empty.
enum class ClientAuthType : uint8_t {
  kNo = 0,
  kRequest = 1,
  kRequireAny = 2,
  kVerifyIfGiven = 3,
  kRequireAndVerify = 4,
};

// The numbers are the TLS named-group identifiers, so they must stay as they are. 4588 does not
// fit in a byte, hence the 16-bit base type.
enum class CurvePreference : uint16_t {
  kP256 = 23,
  kP384 = 24,
  kP521 = 25,
  kX25519 = 29,
  kX25519MLKEM768 = 4588,
};

enum class WildcardSNI : uint8_t {
  kOff = 0,
  kAuthed = 1,
  kAll = 2,
};

// Names of the table values; nothing for a value outside the table.
std::optional<std::string_view> ClientAuthTypeName(ClientAuthType t);
std::optional<ClientAuthType> ClientAuthTypeFromName(std::string_view name);
std::optional<std::string_view> CurveName(CurvePreference c);
// Case-insensitive: "x25519" is X25519.
std::optional<CurvePreference> CurveFromName(std::string_view name);
std::optional<std::string_view> WildcardSNIName(WildcardSNI w);
// "" is kOff.
std::optional<WildcardSNI> WildcardSNIFromName(std::string_view name);

}  // namespace quorlane::option

namespace quorlane::json {

template <>
struct Codec<option::ClientAuthType> {
  static Error Read(const Value& v, option::ClientAuthType& out, DecodeState& state) {
    return option::ReadNamed(v, out, state, "unknown client authentication type: ", option::ClientAuthTypeFromName);
  }
  static Result<Value> Write(option::ClientAuthType t, EncodeState&) {
    auto name = option::ClientAuthTypeName(t);
    // A value outside the table fails the encode and is reported by number: 9 gives "unknown
    // client authentication type: 9". The cast is needed because std::to_string does not accept a
    // scoped enum.
    if (!name) return Error::New("unknown client authentication type: " + std::to_string(static_cast<unsigned>(t)));
    return Value(std::string(*name));
  }
  static bool IsEmpty(option::ClientAuthType t) { return t == option::ClientAuthType::kNo; }
};

template <>
struct Codec<option::CurvePreference> {
  static Error Read(const Value& v, option::CurvePreference& out, DecodeState& state) {
    return option::ReadNamed(v, out, state, "unknown curve name: ", option::CurveFromName);
  }
  static Result<Value> Write(option::CurvePreference c, EncodeState&) {
    auto name = option::CurveName(c);
    if (!name) return Error::New("unknown curve id: " + std::to_string(static_cast<unsigned>(c)));
    return Value(std::string(*name));
  }
  // No curve is the default: the enum has no zero member that could stand for "unset".
  static bool IsEmpty(option::CurvePreference) { return false; }
};

template <>
struct Codec<option::WildcardSNI> {
  static Error Read(const Value& v, option::WildcardSNI& out, DecodeState& state) {
    return option::ReadNamed(v, out, state, "unknown wildcard SNI value: ", option::WildcardSNIFromName);
  }
  static Result<Value> Write(option::WildcardSNI w, EncodeState&) {
    auto name = option::WildcardSNIName(w);
    // Unlike the other two codecs, this one does not fail on a value without a name. It writes the
    // number as text, so 7 becomes the string "7".
    if (!name) return Value(std::to_string(static_cast<unsigned>(w)));
    return Value(std::string(*name));
  }
  static bool IsEmpty(option::WildcardSNI w) { return w == option::WildcardSNI::kOff; }
};

}  // namespace quorlane::json
