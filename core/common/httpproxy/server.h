// HTTP proxy server: CONNECT tunnels, with Basic proxy authentication.
// Plain (absolute-URL) requests are answered 501: their forwarding is not
// built yet.
#pragma once

#include "core/adapter/upstream.h"
#include "core/common/auth/authenticator.h"
#include "core/common/network/buffered_conn.h"

namespace quorlane::httpproxy {

network::Task<Error> HandleConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                      auth::AuthenticatorPtr authenticator,
                                      adapter::UpstreamHandlerAdapterEx& handler, network::Socksaddr source,
                                      adapter::CloseHandlerFunc on_close);

}  // namespace quorlane::httpproxy
