// Serving the HTTP server's handlers over TLS: HTTP/2 when the client
// picks "h2" by ALPN, HTTP/1.1 otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "core/experimental/clashapi/exchange.h"

namespace quorlane::tls {
class TLSServerConfig;
}

namespace quorlane::clashapi {

// Runs the TLS handshake on `conn`, then serves its requests until the
// client leaves or the connection is stopped.
boost::asio::awaitable<void> ServeTLS(std::shared_ptr<Connection> conn, tls::TLSServerConfig& config,
                                      const std::function<boost::asio::awaitable<void>(Exchange&)>& handler);

}  // namespace quorlane::clashapi
