// Records of the VMess inbound and outbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/option/dialer.h"
#include "core/option/listen.h"
#include "core/option/multiplex.h"
#include "core/option/network_list.h"
#include "core/option/server.h"
#include "core/option/tls.h"
#include "core/option/v2ray_transport.h"

namespace quorlane::option {

// The same member list serves any visitor type V that offers a matching Field. Members are handed
// over as non-const lvalues, so a visitor may fill them as well as read them.
struct VMessUser {
  std::string name;
  std::string uuid;
  int64_t alterId = 0;  // the key keeps its historical spelling

  template <class V>
  void Fields(V& v) {
    v.Field("name", name, json::kAlways);
    v.Field("uuid", uuid, json::kAlways);
    // The outbound record below spells its key "alter_id". The two spellings are separate keys, so
    // making them uniform would change which configurations match.
    v.Field("alterId", alterId);
  }
};

struct VMessInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<VMessUser> users;
  // An empty optional keeps "not given" apart from a record whose members all hold their defaults.
  std::optional<InboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    // Fields here hides any Fields of the two bases, so each base needs its own Embed call. The
    // cast hands over just that base part instead of the whole record.
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

struct VMessOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string uuid;
  std::string security;
  int64_t alter_id = 0;
  bool global_padding = false;
  bool authenticated_length = false;
  NetworkList network;
  std::string packet_encoding;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("uuid", uuid, json::kAlways);
    v.Field("security", security, json::kAlways);
    v.Field("alter_id", alter_id);
    v.Field("global_padding", global_padding);
    v.Field("authenticated_length", authenticated_length);
    v.Field("network", network);
    // A visitor meets keys in call order, so the TLS keys come between "network" and
    // "packet_encoding".
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
    v.Field("packet_encoding", packet_encoding);
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

}  // namespace quorlane::option
