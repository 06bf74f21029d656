// How a proxy outbound reaches its server: through its V2Ray transport when
// it has one, else over TLS when configured, else over the plain dialer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/adapter/connections.h"
#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/option/tls.h"
#include "core/option/v2ray_transport.h"
#include "core/transport/tls/dialer.h"
#include "core/transport/v2ray/transport.h"

namespace quorlane::v2ray {

struct ServerStack {
  network::DialerPtr dialer;                // reaches the server
  std::shared_ptr<tls::Dialer> tls_dialer;  // null without TLS
  ClientTransportPtr transport;             // null without a transport

  // One connection to `server`, with Nagle's algorithm off.
  network::Task<Result<network::ConnPtr>> Dial(const Context& ctx, const network::Socksaddr& server) const;
};

// Adds TLS and the transport to `stack` (whose dialer is set) from an
// outbound's options; `ktls_compatible` tells the TLS client whether
// nothing (no transport, no multiplexer) stands above its records.
Error BuildServerStack(ServerStack& stack, const Context& ctx, const adapter::LoggerPtr& logger,
                       const std::string& server_name, const network::Socksaddr& server,
                       const std::optional<option::OutboundTLSOptions>& tls,
                       const std::optional<option::V2RayTransportOptions>& transport, bool ktls_compatible);

}  // namespace quorlane::v2ray
