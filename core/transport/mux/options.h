// Multiplexing from an inbound's or an outbound's "multiplex" options.
#pragma once

#include "core/option/multiplex.h"
#include "core/transport/mux/client.h"
#include "core/transport/mux/router.h"

namespace quorlane::mux {

// "smux", "yamux" or "h2mux" (empty: "h2mux").
Result<Protocol> ParseProtocol(const std::string& name);

// No client (and no error) when multiplexing is off.
Result<std::shared_ptr<Client>> NewClientWithOptions(network::DialerPtr dialer, adapter::LoggerPtr logger,
                                                     const option::OutboundMultiplexOptions& options);

// `router` itself when multiplexing is off.
Result<adapter::RouterPtr> NewRouterWithOptions(adapter::RouterPtr router, adapter::LoggerPtr logger,
                                                const option::InboundMultiplexOptions& options);

}  // namespace quorlane::mux
