// The socket address of a configured "server" and "server_port": an IP
// address (IPv6 possibly in brackets) or a domain name.
#pragma once

#include <string_view>

#include "core/common/network/socksaddr.h"

namespace quorlane::network {

inline Socksaddr ServerAddress(std::string_view server, uint16_t port) {
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') server = server.substr(1, server.size() - 2);
  return Socksaddr::FromHost(server, port);
}

}  // namespace quorlane::network
