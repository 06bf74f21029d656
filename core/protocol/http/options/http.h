// Record of the HTTP outbound.
#pragma once

#include <string>

#include "core/option/dialer.h"
#include "core/option/header_map.h"
#include "core/option/server.h"
#include "core/option/tls.h"

namespace quorlane::option {

// Holds the settings of the HTTP outbound: three base records for dialling, server and TLS, plus
// login, path and headers of its own. Fields is what a visitor sees, so a new member must be
// listed there too.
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
