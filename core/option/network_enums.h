// The network strategy and interface type as configuration values; they are
// the constants themselves, so building one is the identity.
#pragma once

#include "core/constant/network.h"
#include "core/option/codec_util.h"

namespace quorlane::option {

using NetworkStrategy = constant::NetworkStrategy;
using InterfaceType = constant::InterfaceType;

}  // namespace quorlane::option

namespace quorlane::json {

// Lets the network strategy and interface type be read and written as names in JSON. Both codecs
// pass option::ReadNamed a lookup function and the start of an error message, and write through
// the matching constant-to-name function.
template <>
struct Codec<constant::NetworkStrategy> {
  static Error Read(const Value& v, constant::NetworkStrategy& out, DecodeState& state) {
    return option::ReadNamed(v, out, state, "unknown network strategy: ", constant::NetworkStrategyFromName);
  }
  static Result<Value> Write(constant::NetworkStrategy s, EncodeState&) {
    return Value(constant::NetworkStrategyName(s));
  }
  // The default strategy counts as an empty value.
  static bool IsEmpty(constant::NetworkStrategy s) { return s == constant::NetworkStrategy::kDefault; }
};

template <>
struct Codec<constant::InterfaceType> {
  static Error Read(const Value& v, constant::InterfaceType& out, DecodeState& state) {
    return option::ReadNamed(v, out, state, "unknown interface type: ", constant::InterfaceTypeFromName);
  }
  static Result<Value> Write(constant::InterfaceType t, EncodeState&) { return Value(constant::InterfaceTypeName(t)); }
  // Applies to a bare interface type. A OneOrMany list holding just kWifi is not empty, because
  // that codec looks at the list's length.
  static bool IsEmpty(constant::InterfaceType t) { return t == constant::InterfaceType::kWifi; }
};

}  // namespace quorlane::json
