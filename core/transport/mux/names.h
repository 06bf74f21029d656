// What a multiplexed session is known by: the destination a client dials
// to open one, and the inner framings a session may speak.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/common/network/socksaddr.h"

namespace quorlane::mux {

// A stream to this name and port (and no other port) carries a session.
inline constexpr std::string_view kDestinationName = "mux.quorlane.arpa";
inline constexpr uint16_t kDestinationPort = 444;
inline network::Socksaddr Destination() { return network::Socksaddr::FromFqdn(kDestinationName, kDestinationPort); }
inline bool IsDestination(const network::Socksaddr& addr) {
  return addr.IsFqdn() && addr.Port() == kDestinationPort && addr.Fqdn() == kDestinationName;
}

// The inner stream name that asks for the Brutal bandwidth exchange.
inline constexpr std::string_view kBrutalExchangeName = "_BrutalBwExchange";

enum class Protocol : uint8_t { kSmux = 1, kYamux = 2, kH2mux = 3 };

}  // namespace quorlane::mux
