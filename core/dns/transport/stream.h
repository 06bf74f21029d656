// DNS over a stream: every message goes with a 2-byte big-endian length in
// front. Shared by the TCP server, the UDP server's TCP retry, the local
// resolver and DNS hijacking of streams.
#pragma once

#include "core/common/context.h"
#include "core/common/network/conn.h"
#include "core/dns/message.h"

namespace quorlane::dns {

// Reads exactly `out.size()` bytes.
network::Task<Error> ReadFull(network::Conn& conn, std::span<uint8_t> out);
// Writes `msg` with its ID replaced by `id`, length first, in one write.
network::Task<Error> WriteMessage(network::Conn& conn, uint16_t id, Bytes msg);
// Reads one framed message; a length below 10 is a short read, a message
// that is not well formed fails.
network::Task<Result<Message>> ReadMessage(network::Conn& conn);
// Reads the answer to `query`, which went out with `id` and is the only
// query outstanding on the connection: an answer with another ID, or with
// a question other than the query's, fails (it belongs to no query asked
// here). An answer that carries no question is matched by its ID.
network::Task<Result<Message>> ReadAnswer(network::Conn& conn, Bytes query, uint16_t id);

// Ties a connection to one query's deadline: the context's deadline
// becomes the read and write deadline, and the end of the context closes
// the connection. Undone when destroyed.
class QueryBinding {
 public:
  QueryBinding(const Context& ctx, network::ConnPtr conn);
  ~QueryBinding();
  QueryBinding(const QueryBinding&) = delete;
  QueryBinding& operator=(const QueryBinding&) = delete;

 private:
  network::ConnPtr conn_;
  bool deadline_ = false;
  Context::Registration on_done_;
};

// The DNS message library's short-read error.
const Error& ErrShortRead();  // "dns: short read"

}  // namespace quorlane::dns
