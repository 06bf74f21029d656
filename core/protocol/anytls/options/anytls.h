// Records of the AnyTLS inbound and outbound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/option/dialer.h"
#include "core/option/duration.h"
#include "core/option/listen.h"
#include "core/option/one_or_many.h"
#include "core/option/server.h"
#include "core/option/tls.h"

namespace quorlane::option {

struct AnyTLSUser {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    // Neither key carries json::kAlways here, unlike the name and uuid of a VMess user.
    v.Field("name", name);
    v.Field("password", password);
  }
};

struct AnyTLSInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<AnyTLSUser> users;
  // PaddingSchemeText joins the items with line feeds. With no items the default scheme applies.
  OneOrMany<std::string> padding_scheme;  // one line of the scheme per item

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("users", users);
    v.Field("padding_scheme", padding_scheme);
  }
};

struct AnyTLSOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string password;
  // Both durations pass through EffectiveIdleDuration before use, so a value of 5 s or less, zero
  // included, is applied as 30 s.
  DurationString idle_session_check_interval;
  DurationString idle_session_timeout;
  // Zero or a negative number protects no session: Sweep keeps one only while its count of kept
  // sessions is below this value.
  int64_t min_idle_session = 0;

  template <class V>
  void Fields(V& v) {
    // The dialer, server and TLS keys are embedded first, so a visitor meets them before the keys
    // declared here.
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
    v.Field("password", password);
    v.Field("idle_session_check_interval", idle_session_check_interval);
    v.Field("idle_session_timeout", idle_session_timeout);
    v.Field("min_idle_session", min_idle_session);
  }
};

}  // namespace quorlane::option
