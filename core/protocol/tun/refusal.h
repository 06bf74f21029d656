// Answers of the TUN stack to a flow it refuses: a TCP reset for a
// connection attempt, an ICMP port-unreachable message for a datagram.
// Both are built into a caller's buffer and written back into the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/protocol/tun/wire/packet.h"

namespace quorlane::tun {

// Room for either answer.
inline constexpr size_t kRefusalSize = 1280;

// The reset that answers `syn`; returns its length.
size_t BuildTcpReset(const Packet& syn, uint8_t* out);
// The port-unreachable message about `datagram` from its destination, with
// as much of the datagram as fits; returns its length.
size_t BuildPortUnreachable(const Packet& datagram, uint8_t* out);

}  // namespace quorlane::tun
