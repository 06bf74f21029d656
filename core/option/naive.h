// Records of the naive inbound and of the naive outbound, which this build
// reads but cannot create.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/option/auth_user.h"
#include "core/option/byte_size.h"
#include "core/option/dialer.h"
#include "core/option/header_map.h"
#include "core/option/listen.h"
#include "core/option/network_list.h"
#include "core/option/server.h"
#include "core/option/tls.h"
#include "core/option/udp_over_tcp.h"

namespace quorlane::option {

// Binds the JSON keys of the naive inbound and outbound to typed members. Each record adds its own
// keys to shared groups it inherits: listen and TLS settings for the inbound; dial, server and TLS
// settings for the outbound. Fields walks both kinds, own keys through Field and inherited groups
// through Embed.
struct NaiveInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  std::vector<AuthUser> users;
  NetworkList network;
  std::string quic_congestion_control;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("users", users);
    v.Field("network", network);
    v.Field("quic_congestion_control", quic_congestion_control);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
  }
};

// Credentials are one plain username and password here, while the inbound takes a list of users. A
// new member must also be added to Fields, or its key is neither read nor written.
struct NaiveOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  std::string username;
  std::string password;
  int64_t insecure_concurrency = 0;
  HeaderMap extra_headers;
  // Optional, so a window that was not configured stays distinct from one given as zero; the same
  // holds for quic_session_receive_window.
  std::optional<MemorySize> stream_receive_window;
  std::optional<UDPOverTCPOptions> udp_over_tcp;
  bool quic = false;
  std::string quic_congestion_control;
  std::optional<MemorySize> quic_session_receive_window;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("username", username);
    v.Field("password", password);
    v.Field("insecure_concurrency", insecure_concurrency);
    v.Field("extra_headers", extra_headers);
    v.Field("stream_receive_window", stream_receive_window);
    v.Field("udp_over_tcp", udp_over_tcp);
    v.Field("quic", quic);
    v.Field("quic_congestion_control", quic_congestion_control);
    v.Field("quic_session_receive_window", quic_session_receive_window);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
  }
};

}  // namespace quorlane::option
