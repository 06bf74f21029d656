// The relays the server runs while a handshake is borrowed or when a
// client is only passed through to the handshake server.
#pragma once

#include "core/common/network/conn.h"

namespace quorlane::shadowtls {

// Runs both directions of a relay and returns when both have ended.
network::Task<void> BothDirections(network::Task<void> a, network::Task<void> b);

// Copies raw bytes one way until the source ends, then closes both.
network::Task<void> RelayRest(network::Conn& from, network::Conn& to);

}  // namespace quorlane::shadowtls
