// Records of the Hysteria2 inbound and outbound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/option/dialer.h"
#include "core/option/duration.h"
#include "core/option/hysteria2_masquerade.h"
#include "core/option/listen.h"
#include "core/option/network_list.h"
#include "core/option/one_or_many.h"
#include "core/option/server.h"
#include "core/option/tls.h"

namespace quorlane::option {

// Binds the JSON keys of a Hysteria2 server and client to typed members. Each record's Fields
// hands a visitor its members by reference, paired with their key names, so a single list of keys
// describes the record to any visitor. Groups shared with other protocols (listen, dial, server,
// TLS) are base classes, passed to Embed without a key name of their own.
struct Hysteria2Obfs {
  std::string type;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("type", type);
    v.Field("password", password);
  }
};

struct Hysteria2User {
  std::string name;
  std::string password;

  template <class V>
  void Fields(V& v) {
    v.Field("name", name);
    v.Field("password", password);
  }
};

struct Hysteria2InboundOptions : ListenOptions, InboundTLSOptionsContainer {
  int64_t up_mbps = 0;
  int64_t down_mbps = 0;
  std::optional<Hysteria2Obfs> obfs;
  std::vector<Hysteria2User> users;
  bool ignore_client_bandwidth = false;
  // Unset when no masquerade is configured. The type brings its own DecodeJSON, so the key takes a
  // URL text as well as an object.
  std::optional<Hysteria2Masquerade> masquerade;
  bool brutal_debug = false;

  template <class V>
  void Fields(V& v) {
    // The cast picks the base part; passing *this itself would name this record and its own Fields
    // again.
    v.Embed(static_cast<ListenOptions&>(*this));
    v.Field("up_mbps", up_mbps);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("users", users);
    v.Field("ignore_client_bandwidth", ignore_client_bandwidth);
    v.Embed(static_cast<InboundTLSOptionsContainer&>(*this));
    v.Field("masquerade", masquerade);
    v.Field("brutal_debug", brutal_debug);
  }
};

struct Hysteria2OutboundOptions : DialerOptions, ServerOptions, OutboundTLSOptionsContainer {
  // A single text reads as a one-element list and is written back as bare text.
  OneOrMany<std::string> server_ports;  // port ranges to hop over
  DurationString hop_interval;
  int64_t up_mbps = 0;
  int64_t down_mbps = 0;
  std::optional<Hysteria2Obfs> obfs;
  std::string password;
  // Left empty, it builds to both "tcp" and "udp".
  NetworkList network;
  bool brutal_debug = false;

  template <class V>
  void Fields(V& v) {
    v.Embed(static_cast<DialerOptions&>(*this));
    v.Embed(static_cast<ServerOptions&>(*this));
    v.Field("server_ports", server_ports);
    v.Field("hop_interval", hop_interval);
    v.Field("up_mbps", up_mbps);
    v.Field("down_mbps", down_mbps);
    v.Field("obfs", obfs);
    v.Field("password", password);
    v.Field("network", network);
    v.Embed(static_cast<OutboundTLSOptionsContainer&>(*this));
    v.Field("brutal_debug", brutal_debug);
  }
};

}  // namespace quorlane::option
