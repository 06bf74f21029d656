// Records of Tailscale: the endpoint, its DNS server and the DERP relay
// service. This build reads them but cannot create any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/option/addr_port.h"
#include "core/option/derp.h"
#include "core/option/dialer.h"
#include "core/option/listen.h"
#include "core/option/netip.h"
#include "core/option/one_or_many.h"
#include "core/option/server.h"
#include "core/option/tls.h"
#include "core/option/udp_timeout.h"

namespace quorlane::option {

// The dialer's keys sit in the same JSON object as the endpoint's own keys, so a new key here must
// not reuse a name from DialerOptions.
struct TailscaleEndpointOptions : DialerOptions {
  std::string state_directory;
  std::string auth_key;
  std::string control_url;
  bool ephemeral = false;
  std::string hostname;
  bool accept_routes = false;
  std::string exit_node;
  bool exit_node_allow_lan_access = false;
  std::vector<PrefixValue> advertise_routes;
  bool advertise_exit_node = false;
  OneOrMany<std::string> advertise_tags;
  // Optional, so an absent port stays distinct from a written port 0.
  std::optional<uint16_t> relay_server_port;
  std::vector<AddrPortValue> relay_server_static_endpoints;
  bool system_interface = false;
  std::string system_interface_name;
  // Zero is the unset value; unlike the relay port, an explicit 0 cannot be told from an absent
  // key.
  uint32_t system_interface_mtu = 0;
  UDPTimeoutCompat udp_timeout;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Field("state_directory", state_directory);
    v.Field("auth_key", auth_key);
    v.Field("control_url", control_url);
    v.Field("ephemeral", ephemeral);
    v.Field("hostname", hostname);
    v.Field("accept_routes", accept_routes);
    v.Field("exit_node", exit_node);
    v.Field("exit_node_allow_lan_access", exit_node_allow_lan_access);
    v.Field("advertise_routes", advertise_routes);
    v.Field("advertise_exit_node", advertise_exit_node);
    v.Field("advertise_tags", advertise_tags);
    v.Field("relay_server_port", relay_server_port);
    v.Field("relay_server_static_endpoints", relay_server_static_endpoints);
    v.Field("system_interface", system_interface);
    v.Field("system_interface_name", system_interface_name);
    v.Field("system_interface_mtu", system_interface_mtu);
    v.Field("udp_timeout", udp_timeout);
  }
};

// Answers names of the tailnet through the endpoint tagged `endpoint`.
struct TailscaleDNSServerOptions {
  // Just the tag is held here; this record does not check that an endpoint with that tag exists.
  std::string endpoint;
  bool accept_default_resolvers = false;

  template <class V>
  void Fields(V& v) {
    v.Field("endpoint", endpoint);
    v.Field("accept_default_resolvers", accept_default_resolvers);
  }
};

// Another DERP server of the same mesh.
struct DERPMeshOptions : ServerOptions, OutboundTLSOptionsContainer, DialerOptions {
  // A key of its own beside the "server" of ServerOptions; setting one does not change the other.
  std::string host;

  template <class V>
  void Fields(V& v) {
    // Brings in "server" and "server_port", which ServerOptions marks json::kAlways, while "host"
    // has no such flag.
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("host", host);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
    v.Embed(static_cast<DialerOptions&>(*this));
  }
};

// Has no "detour" key of its own, so the listen group is embedded whole, without the WithoutKey
// wrapper that the CCM and OCM records need.
struct DERPServiceOptions : ListenOptions, InboundTLSOptionsContainer {
  std::string config_path;
  OneOrMany<std::string> verify_client_endpoint;
  OneOrMany<DERPVerifyClientURLOptions> verify_client_url;
  std::string home;
  // Each peer carries its own address, outbound TLS and dial settings, separate from the inbound
  // TLS settings of this service.
  OneOrMany<DERPMeshOptions> mesh_with;
  std::string mesh_psk;
  // Held beside mesh_psk; the record accepts both and does not choose between them.
  std::string mesh_psk_file;
  // Optional, so an absent "stun" differs from one that is present with default values.
  std::optional<DERPSTUNListenOptions> stun;

  template <class V>
  void Fields(V& v) {
    // The order of these calls is the order of the written keys: listen and TLS groups first, then
    // the service's own.
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("config_path", config_path);
    v.Field("verify_client_endpoint", verify_client_endpoint);
    v.Field("verify_client_url", verify_client_url);
    v.Field("home", home);
    v.Field("mesh_with", mesh_with);
    v.Field("mesh_psk", mesh_psk);
    v.Field("mesh_psk_file", mesh_psk_file);
    v.Field("stun", stun);
  }
};

}  // namespace quorlane::option
