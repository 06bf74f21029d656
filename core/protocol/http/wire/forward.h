// Forwarding of plain (absolute-URL) requests: each request goes to its
// server over a routed stream of its own, and the response comes back to
// the client with the fields of this connection, so one client connection
// can carry requests to several servers.
#pragma once

#include "core/adapter/connection_handler.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/task_group.h"
#include "core/protocol/http/wire/forward_head.h"

namespace quorlane::httpproxy {

// Forwards `request`, whose head has been read from `client` and checked,
// to `target` through a stream handed to `streams` with `metadata`, routed
// on a task of `routes`. The
// body is copied while the response is read, both framed as their heads
// say; a server that cannot be reached, or answers no response, is a 502.
// Returns whether the client connection may carry another request.
network::Task<Result<bool>> ForwardRequest(Context ctx, network::BufferedConn& client, const Head& request,
                                           const ProxyTarget& target, adapter::StreamSink& streams,
                                           network::TaskGroup& routes, adapter::InboundContext metadata);

}  // namespace quorlane::httpproxy
