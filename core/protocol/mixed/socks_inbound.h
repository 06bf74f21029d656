// The SOCKS inbound: a local SOCKS4, SOCKS4a and SOCKS5 proxy port whose
// accepted connections and UDP associations go to the router.
#pragma once

#include "core/protocol/mixed/inbound.h"

namespace quorlane::socks {

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::SocksInboundOptions options);

}  // namespace quorlane::socks
