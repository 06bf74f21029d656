// The HTTP inbound: a local HTTP proxy port (CONNECT tunnels).
#pragma once

#include "core/protocol/mixed/inbound.h"

namespace quorlane::http {

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HTTPMixedInboundOptions options);

}  // namespace quorlane::http
