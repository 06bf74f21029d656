// Reads and writes on a plain UDP socket that never wait and never pass
// through the scheduler: a server loop drains what is queued in one pass
// and answers at once, and waits through ReadPacket / WritePacket only
// when the socket has nothing for it or no room.
#pragma once

#include <optional>

#include "core/common/network/udp_conn.h"

namespace quorlane::network {

// ReadPacket's result when a datagram (or an error) is there at once;
// nothing when the read would wait. Read deadlines are not consulted: the
// caller keeps its own idle watch.
std::optional<Result<Socksaddr>> TryReadPacket(UdpPacketConn& conn, Buffer& buffer);

// WritePacket's result when the socket took (or refused) the datagram at
// once; nothing when the write would wait.
std::optional<Error> TryWritePacket(UdpPacketConn& conn, Buffer& buffer, const Socksaddr& destination);

}  // namespace quorlane::network
