// The server connection of an inbound that offers Encrypted Client Hello.
// It reads the client's ClientHello first: a hello with an outer ECH
// extension is answered by the engine's TLS 1.3 server, which holds the
// inbound's ECH keys; any other hello is replayed into the OpenSSL server,
// so a client without ECH is served exactly as by an inbound without it.
#pragma once

#include <functional>
#include <memory>

#include "core/adapter/registries.h"
#include "core/common/tls/server.h"
#include "core/transport/tls/conn.h"

namespace quorlane::tls {

// The OpenSSL server connection over a stream that replays the hello.
using ReplayedServerMaker = std::function<Result<TLSConnPtr>(network::ConnPtr)>;

// `engine` is what the engine server answers an ECH hello with; it is
// shared by the connections of one configuration and copied for each.
TLSConnPtr NewECHServerConn(network::ConnPtr raw, std::shared_ptr<const tlsengine::ServerConfig> engine,
                            ReplayedServerMaker replayed, adapter::LoggerPtr logger);

// Whether a ClientHello message (header included) carries an outer
// Encrypted Client Hello extension. A hello the parser refuses carries
// none: the OpenSSL server then answers it with its own alert.
bool OffersOuterECH(std::span<const uint8_t> hello_message);

}  // namespace quorlane::tls
