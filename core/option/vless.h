// Records of the VLESS inbound and outbound.
#pragma once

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

// Records for both sides of VLESS. Each one names its JSON keys to a visitor in Fields and embeds
// its bases, so listen, dial, server and TLS keys share one object with the protocol's own.
// Multiplex and transport are nested objects under their own keys.
struct VLESSUser {
  std::string name;
  std::string uuid;
  std::string flow;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name, json::kAlways);
    v.Field("uuid", uuid, json::kAlways);
    v.Field("flow", flow);
  }
};

struct VLESSInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<VLESSUser> users;
  std::optional<InboundMultiplexOptions> multiplex;
  // Optional, so an absent transport stays apart from one whose type is empty, which
  // V2RayTransportOptions refuses to encode.
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

struct VLESSOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string uuid;
  std::string flow;
  // One setting for the whole outbound, unlike uuid and flow, which the inbound keeps per user.
  NetworkList network;
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;
  // An explicitly empty encoding differs from none given.
  std::optional<std::string> packet_encoding;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    // Passed with json::kAlways, as in VLESSUser, while flow is not; keep the two lists in step.
    v.Field("uuid", uuid, json::kAlways);
    v.Field("flow", flow);
    v.Field("network", network);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
    v.Field("packet_encoding", packet_encoding);
  }
};

}  // namespace quorlane::option
