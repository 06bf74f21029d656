// HTTP proxy server: CONNECT tunnels, with Basic proxy authentication.
// Plain (absolute-URL) requests are answered 501: their forwarding is not
// built yet.
#pragma once

#include "core/adapter/connection_handler.h"
#include "core/common/network/buffered_conn.h"
#include "core/transport/auth/authenticator.h"

namespace quorlane::httpproxy {

// Serves one request; a CONNECT tunnel goes to `streams` with `metadata`
// and the requested destination.
network::Task<Error> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                      auth::AuthenticatorPtr authenticator, adapter::StreamSink& streams,
                                      adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close);

// Whether an error of HandleConnection ends a request that the client got
// an error reply for (400, 407, 431, 501): such a connection is closed in
// order, not reset, or the reply could be lost with the reset.
bool WasAnswered(const Error& err);

}  // namespace quorlane::httpproxy
