// HTTP proxy server: CONNECT tunnels, plain (absolute-URL) requests
// forwarded request by request on a kept connection, and upgraded
// requests (WebSocket) handed over whole; with Basic proxy authentication.
#pragma once

#include <chrono>

#include "core/adapter/connection_handler.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/task_group.h"
#include "core/transport/auth/authenticator.h"

namespace quorlane::httpproxy {

struct ServerOptions {
  auth::AuthenticatorPtr authenticator;  // null: everyone is admitted
  // How long a kept connection waits for the head of its next request.
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(15)};
  // Where the streams of forwarded requests are routed: each outlives its
  // request (the server may keep its connection open), so it runs on a
  // task of this group, which the inbound's Close ends.
  network::TaskGroup* routes = nullptr;
};

// What a connection leaves to its caller: a stream to route to the
// destination set in the record (a CONNECT tunnel, or an upgraded request
// that the stream delivers first), or none when its requests were served.
struct Handoff {
  Context ctx;  // with the admitted user
  network::ConnPtr stream;
};

// Serves the requests of `conn`. Plain requests go, each with a copy of
// `metadata`, to `streams`; a tunnel or upgrade sets the destination in
// `metadata` and is returned. A connection whose requests are all served
// is closed. Returns an error when a request failed.
network::Task<Result<Handoff>> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                                const ServerOptions& options, adapter::StreamSink& streams,
                                                adapter::InboundContext& metadata);

// Whether an error of HandleConnection ends a request that the client got
// an error reply for (400, 407, 431): such a connection is closed in
// order, not reset, or the reply could be lost with the reset.
bool WasAnswered(const Error& err);
// `err`, marked as answered.
Error Answered(const Error& err);

}  // namespace quorlane::httpproxy
