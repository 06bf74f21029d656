// Records of the Hysteria inbound and outbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/option/base64_bytes.h"
#include "core/option/byte_size.h"
#include "core/option/dialer.h"
#include "core/option/duration.h"
#include "core/option/listen.h"
#include "core/option/network_list.h"
#include "core/option/one_or_many.h"
#include "core/option/server.h"
#include "core/option/tls.h"

namespace quorlane::option {

// "auth" is the raw key (base64 in JSON), "auth_str" the same as text.
struct HysteriaUser {
  std::string name;
  // Held apart from auth_str: Fields passes both keys on without comparing them, so the code that
  // uses the record has to choose between them.
  Base64Bytes auth;
  std::string auth_str;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name);
    v.Field("auth", auth);
    v.Field("auth_str", auth_str);
  }
};

// Bandwidth is given either as a value with a unit ("up", "down") or in
// whole Mbit/s ("up_mbps", "down_mbps").
struct HysteriaInboundOptions : ListenOptions, InboundTLSOptionsContainer {
  // An optional, so an absent key differs from a given bandwidth. The Mbit/s fields have no such
  // state: 0 is also their value when the key is absent. Fields does not reconcile the two forms.
  std::optional<BandwidthValue> up;
  int64_t up_mbps = 0;
  std::optional<BandwidthValue> down;
  int64_t down_mbps = 0;
  std::string obfs;
  // A list, since an inbound serves several users; the outbound record holds a single auth and
  // auth_str pair instead.
  std::vector<HysteriaUser> users;
  uint64_t recv_window_conn = 0;
  // The outbound record names its second window recv_window, so the two key lists are not
  // interchangeable.
  uint64_t recv_window_client = 0;
  int64_t max_conn_client = 0;
  bool disable_mtu_discovery = false;

  template <class V>
  void Fields(V& v) {
    // The order of calls is the order in which the visitor meets the keys: listen keys first, the
    // record's own next, TLS last.
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("up", up);
    v.Field("up_mbps", up_mbps);
    v.Field("down", down);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("users", users);
    v.Field("recv_window_conn", recv_window_conn);
    v.Field("recv_window_client", recv_window_client);
    v.Field("max_conn_client", max_conn_client);
    v.Field("disable_mtu_discovery", disable_mtu_discovery);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
  }
};

// Joins three bases with the record's own keys. Fields has to embed each base by itself, and a
// base left out there would drop its keys from the record without a compile error.
struct HysteriaOutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  // Accepts one text or a list of them, and comes in addition to the keys of ServerOptions.
  OneOrMany<std::string> server_ports;  // port ranges to hop over
  // Duration text such as "30s"; zero is the value when the key is absent.
  DurationString hop_interval;
  std::optional<BandwidthValue> up;
  int64_t up_mbps = 0;
  std::optional<BandwidthValue> down;
  int64_t down_mbps = 0;
  std::string obfs;
  // The same two forms as in HysteriaUser, here for the one identity the outbound presents.
  Base64Bytes auth;
  std::string auth_str;
  uint64_t recv_window_conn = 0;
  uint64_t recv_window = 0;
  bool disable_mtu_discovery = false;
  NetworkList network;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("server_ports", server_ports);
    v.Field("hop_interval", hop_interval);
    v.Field("up", up);
    v.Field("up_mbps", up_mbps);
    v.Field("down", down);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("auth", auth);
    v.Field("auth_str", auth_str);
    v.Field("recv_window_conn", recv_window_conn);
    v.Field("recv_window", recv_window);
    v.Field("disable_mtu_discovery", disable_mtu_discovery);
    v.Field("network", network);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
  }
};

}  // namespace quorlane::option
