// Record of the SOCKS outbound.
#pragma once

#include <optional>
#include <string>

#include "core/option/dialer.h"
#include "core/option/network_list.h"
#include "core/option/server.h"
#include "core/option/udp_over_tcp.h"

namespace quorlane::option {

// The dialer and server options are embedded, so their fields sit beside the ones named here.
struct SOCKSOutboundOptions : DialerOptions, ServerOptions {
  // Kept as text; ParseVersion checks it when the outbound is built.
  std::string version;
  std::string username;
  std::string password;
  NetworkList network;
  // Takes effect only when it is present and its enabled flag is set.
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

}  // namespace quorlane::option
