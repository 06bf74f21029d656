#include "core/protocol/tuic/wire/stream_command.h"

namespace quorlane::tuic {

network::Task<Error> ReadCommandHeader(network::BufferedConn& conn, Command& out) {
  for (;;) {
    auto n = ParseCommand(conn.Buffered(), out);
    if (!n) co_return n.error();
    if (*n > 0) {
      conn.Consume(*n);
      co_return Error{};
    }
    // Headers are short; a buffer full of a header's start is malformed.
    if (conn.Buffered().size() >= conn.Size()) co_return Error::New("command header too long");
    if (Error err = co_await conn.Fill(conn.Buffered().size() + 1)) co_return err;
  }
}

}  // namespace quorlane::tuic
