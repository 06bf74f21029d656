// Reads a stream's opening message with a parser of the codec form (bytes
// taken, 0 for an incomplete message, or an error): reads on until the
// parser takes a whole message from the front of the buffer, then
// consumes it. What follows stays buffered for the stream's reader.
#pragma once

#include "core/common/network/buffered_conn.h"

namespace quorlane::uot {

template <typename Parse>
network::Task<Error> ReadParsed(network::BufferedConn& conn, Parse parse) {
  for (;;) {
    auto n = parse(conn.Buffered());
    if (!n) co_return n.error();
    if (*n != 0) {
      conn.Consume(*n);
      co_return Error{};
    }
    if (Error e = co_await conn.Fill(conn.Buffered().size() + 1)) co_return e;
  }
}

}  // namespace quorlane::uot
