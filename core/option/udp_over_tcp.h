// UDPOverTCPOptions: UDP carried over a TCP stream; the bool form enables it
// with the default protocol version.
#pragma once

#include <cstdint>

#include "core/common/json/codec.h"
#include "core/option/codec_util.h"

namespace quorlane::option {

struct UDPOverTCPOptions {
  bool enabled = false;
  uint8_t version = 0;

  template <class V>
  void Fields(V& v) {
    v.Field("enabled", enabled);
    v.Field("version", version);
  }
  // A bool, or the object with unknown keys refused.
  Error DecodeJSON(const json::Value& v, json::DecodeState& state);
  // The bare bool while the version is the default (0 or 2).
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  bool IsEmptyJSON() const { return !enabled && version == 0; }
  bool operator==(const UDPOverTCPOptions&) const = default;
};

inline Error UDPOverTCPOptions::DecodeJSON(const json::Value& v, json::DecodeState& state) {
  if (v.is_null()) return {};
  if (v.is_boolean()) {
    *this = UDPOverTCPOptions{v.get<bool>(), 0};
    return {};
  }
  UDPOverTCPOptions object;
  if (Error e = ReadObject(v, object, state, true)) return e;
  *this = object;
  return {};
}

inline Result<json::Value> UDPOverTCPOptions::EncodeJSON(json::EncodeState& state) const {
  if (version == 0 || version == 2) return json::Value(enabled);
  return json::WriteRecord(*this, state);
}

}  // namespace quorlane::option
