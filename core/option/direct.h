// Records of the direct inbound and the direct outbound.
#pragma once

#include <cstdint>
#include <string>

#include "core/option/dialer.h"
#include "core/option/listen.h"
#include "core/option/network_list.h"

namespace quorlane::option {

// Accepts connections and sends them to a fixed destination when one is set.
struct DirectInboundOptions : ListenOptions {
  NetworkList network;
  std::string override_address;
  uint16_t override_port = 0;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("network", network);
    v.Field("override_address", override_address);
    v.Field("override_port", override_port);
  }
};

// "override_address" and "override_port" are only read so that a set value
// is refused: route options took their place.
struct DirectOutboundOptions : DialerOptions {
  std::string override_address;
  uint16_t override_port = 0;
  uint8_t proxy_protocol = 0;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Field("override_address", override_address);
    v.Field("override_port", override_port);
    v.Field("proxy_protocol", proxy_protocol);
  }
  // Strict, without the decoding context; refuses the override keys.
  Error DecodeJSON(const json::Value& value, json::DecodeState& state);
};

inline constexpr const char* kDirectOverrideRemoved =
    "destination override fields in direct outbound are deprecated in quorlane 1.11.0 and removed in "
    "quorlane 1.13.0, use route options instead";

}  // namespace quorlane::option
