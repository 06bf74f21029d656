// ServerOptions: the peer an outbound connects to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/network/socksaddr.h"
#include "core/option/netip.h"

namespace quorlane::option {

struct ServerOptions {
  std::string server;  // an IP address (IPv6 may be in brackets) or a domain name
  uint16_t server_port = 0;

  template <class V>
  void Fields(V& v) {
    v.Field("server", server, json::kAlways);
    v.Field("server_port", server_port, json::kAlways);
  }

  ServerOptions TakeServerOptions() const { return {server, server_port}; }
  void ReplaceServerOptions(const ServerOptions& options) {
    server = options.server;
    server_port = options.server_port;
  }
  // The peer as a socket address: an IP address when "server" (without
  // brackets) parses as one, else a domain name.
  network::Socksaddr Build() const {
    if (auto addr = ParseAddress(Host()); addr.ok()) return network::Socksaddr(*addr, server_port);
    return network::Socksaddr::FromFqdn(server, server_port);
  }
  // A non-empty server that is no IP address.
  bool ServerIsDomain() const { return !server.empty() && !ParseAddress(Host()).ok(); }
  bool operator==(const ServerOptions&) const = default;

 private:
  std::string_view Host() const {
    std::string_view s = server;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    return s;
  }
};

}  // namespace quorlane::option
