// Reads one message of the Hysteria wire format from a buffered stream.
#pragma once

#include "core/common/network/buffered_conn.h"

namespace quorlane::hysteria {

// Parses with `parse` (a codec parser) until a whole message is in,
// reading as needed; fails on a malformed message, one longer than the
// buffer, or the stream's end.
template <class T, class Parse>
network::Task<Error> ReadMessage(network::BufferedConn& in, Parse parse, T& out) {
  for (;;) {
    auto n = parse(in.Buffered(), out);
    if (!n) co_return n.error();
    if (*n > 0) {
      in.Consume(*n);
      co_return Error{};
    }
    if (in.Buffered().size() >= in.Size()) co_return Error::New("message too long");
    if (Error e = co_await in.Fill(in.Buffered().size() + 1)) co_return e;
  }
}

}  // namespace quorlane::hysteria
