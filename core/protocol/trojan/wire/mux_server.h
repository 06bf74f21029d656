// The server of trojan-go's multiplexed connection (command 0x7F): the
// rest of the connection is an smux version 1 session whose client opens
// the streams; each stream starts with a command (connect or UDP) and an
// address, and then carries the stream's bytes or datagram frames.
#pragma once

#include <functional>

#include "core/adapter/registries.h"
#include "core/adapter/upstream.h"
#include "core/common/context.h"
#include "core/common/network/task_group.h"

namespace quorlane::trojan {

// One stream of the session with its header read: a stream to route to
// `destination`, or (`packets` set) a UDP flow.
struct MuxRequest {
  network::ConnPtr stream;
  network::PacketConnPtr packets;
  network::Socksaddr destination;
};
// Runs on the stream's own task, which ends when the handler's task does.
using MuxHandler = std::function<network::Task<void>(MuxRequest)>;

// Reads one stream's header: "read command", "read destination" or
// "unknown command N" on failure.
network::Task<Result<MuxRequest>> ReadMuxStream(network::ConnPtr stream);

// Serves the session on `conn` until it ends: each stream's header is read
// on a task of `tasks` and the request handed to `handler`; a stream whose
// header fails is closed and logged ("process trojan-go multiplex
// connection: …") while the others go on. Returns the error that ended the
// session; it always ends with one.
network::Task<Error> HandleMuxConnection(Context ctx, network::ConnPtr conn, network::TaskGroup& tasks,
                                         MuxHandler handler, adapter::LoggerPtr logger);

}  // namespace quorlane::trojan
