// Zero-copy relay between two plain TCP sockets: bytes move from the
// source socket into a kernel pipe and from the pipe into the destination
// socket. A pipe is borrowed from a per-thread pool only while bytes are
// moving, so an idle relay holds none.
#pragma once

#include "core/common/network/copy.h"
#include "core/common/network/tcp_conn.h"

namespace quorlane::network {

Task<Error> SpliceCopy(TcpConn& src, TcpConn& dst, ReadSide& rs, WriteSide& ws);

// Pipes lent out and not yet returned (for tests and memory reports).
int64_t PipesInUse();
// Closes the calling thread's cached pipes.
void TrimPipePool();

}  // namespace quorlane::network
