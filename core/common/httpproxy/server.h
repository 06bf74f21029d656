// HTTP proxy server: CONNECT tunnels, with Basic proxy authentication.
// Plain (absolute-URL) requests are answered 501: their forwarding is not
// built yet.
#pragma once

#include "core/adapter/connection_handler.h"
#include "core/common/auth/authenticator.h"
#include "core/common/network/buffered_conn.h"

namespace quorlane::httpproxy {

// Serves one request; a CONNECT tunnel goes to `streams` with `metadata`
// and the requested destination.
network::Task<Error> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                      auth::AuthenticatorPtr authenticator, adapter::StreamSink& streams,
                                      adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close);

}  // namespace quorlane::httpproxy
