// Values of the DERP service: the client-verification URL (with how to
// dial it) and the STUN listener.
#pragma once

#include <string>

#include "core/option/dialer.h"
#include "core/option/listen.h"

namespace quorlane::option {

// The URL alone as text, or the object with the dial keys beside "url".
struct DERPVerifyClientURLOptions : DialerOptions {
  std::string url;

  template <class V>
  void Fields(V& v) {
    v.Field("url", url);
    v.Embed(static_cast<DialerOptions&>(*this));
  }
  // True when the URL parses and its host (without port) is a domain name.
  bool ServerIsDomain() const;
  Error DecodeJSON(const json::Value& v, json::DecodeState& state);
  // The bare URL while no dial key is set.
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  bool IsEmptyJSON() const { return url.empty() && TakeDialerOptions() == DialerOptions{}; }
  bool operator==(const DERPVerifyClientURLOptions&) const = default;
};

// A port number enables the listener there; otherwise the object with
// "Enabled" and the listen keys.
struct DERPSTUNListenOptions : ListenOptions {
  bool enabled = false;

  template <class V>
  void Fields(V& v) {
    v.Field("Enabled", enabled, json::kAlways);
    v.Embed(static_cast<ListenOptions&>(*this));
  }
  Error DecodeJSON(const json::Value& v, json::DecodeState& state);
  // The bare port while only the flag and the port are set.
  Result<json::Value> EncodeJSON(json::EncodeState& state) const;
  bool IsEmptyJSON() const { return !enabled && TakeListenOptions() == ListenOptions{}; }
  bool operator==(const DERPSTUNListenOptions&) const = default;
};

}  // namespace quorlane::option
