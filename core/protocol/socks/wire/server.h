// SOCKS4, SOCKS4a and SOCKS5 server: reads one request from an accepted
// connection and returns the stream to route, or serves a UDP association
// itself. The CONNECT reply is deferred: it is written once the routed
// side reports whether the outbound connection opened.
#pragma once

#include <chrono>
#include <functional>

#include "core/adapter/connection_handler.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/task_group.h"
#include "core/transport/auth/authenticator.h"

namespace quorlane::socks {

// Opens the UDP socket of an association at `local` (any port).
using ListenUDPFunc =
    std::function<Result<network::PacketConnPtr>(const network::Executor& executor, const network::Socksaddr& local)>;

struct ServerOptions {
  auth::AuthenticatorPtr authenticator;  // null: everyone is admitted
  // An association ends after this long without a datagram either way.
  std::chrono::nanoseconds udp_timeout{std::chrono::minutes(5)};
  // Null: a plain socket.
  ListenUDPFunc listen_udp;
  // Where an association's watch of its control connection runs, so the
  // inbound's Close can end it; null: the process's connection tasks.
  network::TaskGroup* tasks = nullptr;
};

// What a handshake leaves to its caller.
struct Request {
  enum class Kind {
    kStream,  // a CONNECT: route `stream` to `metadata.destination`
    kPacket,  // a UDP association: route `flow` to `metadata.destination`
    kServed,  // nothing left to route
  };
  Kind kind = Kind::kServed;
  // With the admitted user.
  Context ctx;
  // The client's stream, carrying the deferred reply.
  network::ConnPtr stream;
  // The association's flow; `flow_ended`, told when its relay ends, closes
  // the control connection, so the client learns the association is over.
  network::PacketConnPtr flow;
  adapter::CloseHandlerFunc flow_ended;
};

// The request of a stream to route.
inline Request StreamRequest(Context ctx, network::ConnPtr stream) {
  Request request;
  request.kind = Request::Kind::kStream;
  request.ctx = std::move(ctx);
  request.stream = std::move(stream);
  return request;
}

// Serves the handshake of `conn`, whose first byte is still unread. A
// CONNECT sets the requested destination in `metadata` and returns the
// stream. A UDP association sets the destination of its first datagram and
// returns its flow; the association lasts until its control connection
// closes, its flow ends or it stays idle for the UDP time-out. Returns an
// error when the request failed before it was handed on.
network::Task<Result<Request>> Handshake(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                         const ServerOptions& options, adapter::InboundContext& metadata);

}  // namespace quorlane::socks
