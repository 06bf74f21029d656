// SOCKS4, SOCKS4a and SOCKS5 server: reads one request from an accepted
// connection and hands the stream or UDP association to the handler. The
// CONNECT reply is written once the handler's side reports whether the
// outbound connection opened.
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

// Serves `conn` whose first byte is still unread, handing a CONNECT stream
// to `streams` and a UDP association's flow to `packets`, each with
// `metadata` (moved on; it must live until the task ends) and the
// requested destination. Returns an error when the request failed before
// it was handed on. A UDP association is served
// until its control connection closes, its flow ends (the client then sees
// the control connection close) or it stays idle for the UDP time-out.
network::Task<Error> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                      const ServerOptions& options, adapter::StreamSink& streams,
                                      adapter::PacketSink& packets, adapter::InboundContext&& metadata,
                                      adapter::CloseHandlerFunc on_close);

}  // namespace quorlane::socks
