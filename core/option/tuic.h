// Records of the TUIC inbound and outbound.
#pragma once

#include <string>
#include <vector>

#include "core/option/dialer.h"
#include "core/option/duration.h"
#include "core/option/listen.h"
#include "core/option/network_list.h"
#include "core/option/server.h"
#include "core/option/tls.h"

namespace quorlane::option {

// Plain records for both sides of TUIC, each listing its JSON keys in a Fields template. The
// visitor passed in gets every key with a reference to its member, so one list serves whatever
// that visitor does. The records check no values themselves.
struct TUICUser {
  std::string name;
  std::string uuid;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name);
    v.Field("uuid", uuid);
    v.Field("password", password);
  }
};

struct TUICInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<TUICUser> users;
  std::string congestion_control;
  DurationString auth_timeout;
  bool zero_rtt_handshake = false;
  DurationString heartbeat;

  template <class V>
  void Fields(V& v) {
    // This struct's Fields hides those of its two bases, so each base has to be embedded on its
    // own. The cast picks which one the visitor sees.
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Field("congestion_control", congestion_control);
    v.Field("auth_timeout", auth_timeout);
    v.Field("zero_rtt_handshake", zero_rtt_handshake);
    v.Field("heartbeat", heartbeat);
    // The TLS keys come after the record's own; the order of these calls is the order in which the
    // visitor meets the keys.
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
  }
};

struct TUICOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string uuid;
  std::string password;
  std::string congestion_control;
  std::string udp_relay_mode;
  // The bools need their initialisers: without them a default-initialised record would hold
  // indeterminate values for absent keys.
  bool udp_over_stream = false;
  bool zero_rtt_handshake = false;
  DurationString heartbeat;
  NetworkList network;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("uuid", uuid);
    v.Field("password", password);
    v.Field("congestion_control", congestion_control);
    v.Field("udp_relay_mode", udp_relay_mode);
    v.Field("udp_over_stream", udp_over_stream);
    v.Field("zero_rtt_handshake", zero_rtt_handshake);
    v.Field("heartbeat", heartbeat);
    v.Field("network", network);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
  }
};

}  // namespace quorlane::option
