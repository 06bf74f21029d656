// The server of a Mux.Cool session: the stream (a VMess or VLESS request
// of the Mux command) carries sub-connections the client opens, each a
// TCP stream or a UDP flow to a target of its own; XUDP flows (a global
// ID, addresses on every datagram) are full-cone.
#pragma once

#include <functional>

#include "core/common/network/conn.h"
#include "core/common/network/task_group.h"
#include "core/transport/muxcool/association.h"

namespace quorlane::muxcool {

// One sub-connection the client opened: a stream to route to
// `destination`, or (`packets` set) a UDP flow first addressed there.
struct SubRequest {
  network::ConnPtr stream;
  network::PacketConnPtr packets;
  network::Socksaddr destination;
};
// Runs on the sub-connection's own task; the sub-connection belongs to it.
// The session keeps the handler until the last such task has ended, so a
// coroutine lambda may use its captures.
using SubHandler = std::function<network::Task<void>(SubRequest)>;

// Serves the session on `conn` until it ends: every sub-connection's
// handler runs on a task of `tasks` on `conn`'s executor. Returns the
// error that ended the session (ErrEOF() after a clean end).
network::Task<Error> Serve(network::ConnPtr conn, network::TaskGroup& tasks, SubHandler handler);
// The same, with the XUDP flows that carry a global ID going through the
// associations of `xudp`: a flow whose association lives on joins it and
// reaches no handler.
network::Task<Error> Serve(network::ConnPtr conn, network::TaskGroup& tasks, SubHandler handler,
                           std::shared_ptr<XudpScope> xudp);

}  // namespace quorlane::muxcool
