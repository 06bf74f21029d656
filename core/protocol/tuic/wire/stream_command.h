// Reads the command header at the front of a stream: reads on until a
// whole header is buffered, then consumes it; what follows stays buffered
// for the stream's reader.
#pragma once

#include "core/common/network/buffered_conn.h"
#include "core/protocol/tuic/wire/codec.h"

namespace quorlane::tuic {

network::Task<Error> ReadCommandHeader(network::BufferedConn& conn, Command& out);

}  // namespace quorlane::tuic
