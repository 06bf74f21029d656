// Records of the SOCKS, HTTP and mixed inbounds and of the SOCKS and HTTP
// outbounds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/option/auth_user.h"
#include "core/option/dialer.h"
#include "core/option/domain_resolve.h"
#include "core/option/header_map.h"
#include "core/option/listen.h"
#include "core/option/network_list.h"
#include "core/option/server.h"
#include "core/option/tls.h"
#include "core/option/udp_over_tcp.h"

namespace quorlane::option {

struct SocksInboundOptions : ListenOptions {
  std::vector<AuthUser> users;
  std::optional<DomainResolveOptions> domain_resolver;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Field("domain_resolver", domain_resolver);
  }
};

// Shared by the "http" and "mixed" inbounds.
struct HTTPMixedInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<AuthUser> users;
  std::optional<DomainResolveOptions> domain_resolver;
  bool set_system_proxy = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Field("domain_resolver", domain_resolver);
    v.Field("set_system_proxy", set_system_proxy);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
  }
};

struct SOCKSOutboundOptions : DialerOptions, ServerOptions {
  std::string version;
  std::string username;
  std::string password;
  NetworkList network;
  std::optional<UDPOverTCPOptions> udp_over_tcp;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("version", version);
    v.Field("username", username);
    v.Field("password", password);
    v.Field("network", network);
    v.Field("udp_over_tcp", udp_over_tcp);
  }
};

struct HTTPOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string username;
  std::string password;
  std::string path;
  HeaderMap headers;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("username", username);
    v.Field("password", password);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
    v.Field("path", path);
    v.Field("headers", headers);
  }
};

}  // namespace quorlane::option
