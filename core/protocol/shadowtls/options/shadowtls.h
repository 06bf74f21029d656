// Records of the ShadowTLS inbound and outbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/option/dialer.h"
#include "core/option/listen.h"
#include "core/option/ordered_object.h"
#include "core/option/server.h"
#include "core/option/tls.h"
#include "core/option/tls_enums.h"

namespace quorlane::option {

// One entry of the inbound's `users`; NewInbound copies the name and password into the service's
// configuration, and the handler receives a user as a plain string for the log and the router.
struct ShadowTLSUser {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name);
    v.Field("password", password);
  }
};

// The real TLS server whose handshake the inbound relays, and how to reach it.
struct ShadowTLSHandshakeOptions : ServerOptions, DialerOptions {
  template <class V>
  void Fields(V& v) {
    // Each cast hands over one base record, so the server's and the dialer's fields sit beside
    // each other in the same object.
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Embed(static_cast<DialerOptions&>(*this));
  }
};

// Settings of the inbound; the `detour` that NewInbound reads comes from the ListenOptions base.
struct ShadowTLSInboundOptions : ListenOptions {
  // 0 stands for unset and is taken as version 1.
  int64_t version = 0;
  std::string password;
  std::vector<ShadowTLSUser> users;
  ShadowTLSHandshakeOptions handshake;
  // Handshake servers chosen by the client's server name, in document order.
  std::optional<OrderedObject<std::string, ShadowTLSHandshakeOptions>> handshake_for_server_name;
  bool strict_mode = false;
  WildcardSNI wildcard_sni = WildcardSNI::kOff;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("version", version);
    v.Field("password", password);
    v.Field("users", users);
    v.Field("handshake", handshake, json::kAlways);
    v.Field("handshake_for_server_name", handshake_for_server_name);
    v.Field("strict_mode", strict_mode);
    v.Field("wildcard_sni", wildcard_sni);
  }
};

// Settings of the outbound. NewOutbound refuses them unless the TLS part is present and enabled,
// and reads `detour` from the dialer part.
struct ShadowTLSOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  // 0 is taken as 1; after that NewOutbound accepts 1 to 3.
  int64_t version = 0;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("version", version);
    v.Field("password", password);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
  }
};

}  // namespace quorlane::option
