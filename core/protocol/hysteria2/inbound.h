// The Hysteria2 inbound: serves Hysteria2 clients on its UDP socket and
// routes their authenticated streams and UDP flows with the user's name.
#pragma once

#include <memory>

#include "core/option/hysteria2.h"
#include "core/protocol/hysteria2/wire/server.h"
#include "core/transport/quic/user_inbound.h"

namespace quorlane::hysteria2 {

using Inbound = quic::UserInbound<Server, ServerHandler, UserFromContext>;

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::Hysteria2InboundOptions options);

}  // namespace quorlane::hysteria2
