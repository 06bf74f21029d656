// Records of Shadowsocks: the inbound (also read for the removed
// ShadowsocksR inbound), the outbound and the removed ShadowsocksR outbound.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/option/dialer.h"
#include "core/option/listen.h"
#include "core/option/multiplex.h"
#include "core/option/network_list.h"
#include "core/option/server.h"
#include "core/option/udp_over_tcp.h"

namespace quorlane::option {

// Fields hands each member by reference to whatever visitor V is, so the keys are spelled in one
// place. Entries count by position, which also labels a connection when the name is empty.
struct ShadowsocksUser {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name, json::kAlways);
    v.Field("password", password, json::kAlways);
  }
};

// A relay target of a multi-destination server.
struct ShadowsocksDestination : ServerOptions {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name, json::kAlways);
    v.Field("password", password, json::kAlways);
    // The cast hands over the base part alone. Passing *this would offer this record again, since
    // its Fields hides the base's.
    v.Embed(static_cast<ServerOptions&>(*this));
  }
};

// Carries the three server forms side by side: the single password, the user list and the relay
// destinations. Nothing in the record refuses a mix, so its reader has to choose.
struct ShadowsocksInboundOptions : ListenOptions {
  NetworkList network;
  std::string method;
  std::string password;
  std::vector<ShadowsocksUser> users;
  std::vector<ShadowsocksDestination> destinations;
  // Optional, so an absent block stays distinct from one present with default values.
  std::optional<InboundMultiplexOptions> multiplex;
  bool managed = false;  // users are set by the management API

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("network", network);
    v.Field("method", method, json::kAlways);
    v.Field("password", password);
    v.Field("users", users);
    v.Field("destinations", destinations);
    v.Field("multiplex", multiplex);
    v.Field("managed", managed);
  }
};

// One record feeds two steps of NewOutbound: the server's address and port are read from it, and
// the whole is passed on to build the dialer.
struct ShadowsocksOutboundOptions : DialerOptions, ServerOptions {
  std::string method;
  std::string password;
  // Empty means no plugin: NewOutbound then makes none and plugin_opts goes unread.
  std::string plugin;
  std::string plugin_opts;
  NetworkList network;
  // Present with enabled set, this wins and multiplex is not looked at. Present but disabled, it
  // leaves multiplex in force.
  std::optional<UDPOverTCPOptions> udp_over_tcp;
  std::optional<OutboundMultiplexOptions> multiplex;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("method", method, json::kAlways);
    v.Field("password", password, json::kAlways);
    v.Field("plugin", plugin);
    v.Field("plugin_opts", plugin_opts);
    v.Field("network", network);
    v.Field("udp_over_tcp", udp_over_tcp);
    v.Field("multiplex", multiplex);
  }
};

// Read and checked only: the type itself is gone.
struct ShadowsocksROutboundOptions : DialerOptions, ServerOptions {
  std::string method;
  std::string password;
  std::string obfs;
  std::string obfs_param;
  std::string protocol;
  std::string protocol_param;
  NetworkList network;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("method", method, json::kAlways);
    v.Field("password", password, json::kAlways);
    v.Field("obfs", obfs);
    v.Field("obfs_param", obfs_param);
    v.Field("protocol", protocol);
    v.Field("protocol_param", protocol_param);
    v.Field("network", network);
  }
};

}  // namespace quorlane::option
