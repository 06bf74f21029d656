// Records of the Trojan inbound and outbound.
#pragma once

#include <map>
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

// The password is what authenticates. The name is for logs and routing and may be empty, in which
// case the inbound logs the user's position instead.
struct TrojanUser {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name, json::kAlways);
    v.Field("password", password, json::kAlways);
  }
};

struct TrojanInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<TrojanUser> users;
  // Where connections that fail authentication go, overall and by ALPN.
  std::optional<ServerOptions> fallback;
  // Keyed by the negotiated protocol name. Any entry requires TLS and a non-empty server, or
  // NewInbound fails.
  std::map<std::string, ServerOptions> fallback_for_alpn;
  std::optional<InboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    // The cast selects the base's own Fields; this record's Fields hides it.
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("fallback", fallback);
    v.Field("fallback_for_alpn", fallback_for_alpn);
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

// The server fields name the Trojan server to dial, not the final destination. A non-empty detour
// becomes a dependency of the outbound.
struct TrojanOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string password;
  NetworkList network;
  // Takes effect only with its enabled flag set; a record that is present but disabled leaves each
  // stream on its own connection.
  std::optional<OutboundMultiplexOptions> multiplex;
  std::optional<V2RayTransportOptions> transport;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("password", password, json::kAlways);
    v.Field("network", network);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
    v.Field("multiplex", multiplex);
    v.Field("transport", transport);
  }
};

}  // namespace quorlane::option
