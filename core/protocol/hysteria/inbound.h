// The Hysteria inbound: serves Hysteria clients on its UDP socket and
// routes their authenticated streams and UDP flows with the user's name.
#pragma once

#include <memory>

#include "core/option/hysteria.h"
#include "core/protocol/hysteria/wire/server.h"
#include "core/transport/quic/user_inbound.h"

namespace quorlane::hysteria {

using Inbound = quic::UserInbound<Server, ServerHandler, UserFromContext>;

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HysteriaInboundOptions options);

}  // namespace quorlane::hysteria
