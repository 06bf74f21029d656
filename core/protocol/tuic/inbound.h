// The TUIC inbound: serves TUIC clients on its UDP socket and routes their
// authenticated streams and UDP associations with the user's name; a
// stream to a UDP-over-TCP marker name becomes a UDP flow.
#pragma once

#include <memory>

#include "core/option/tuic.h"
#include "core/protocol/tuic/wire/server.h"
#include "core/transport/quic/user_inbound.h"

namespace quorlane::tuic {

using Inbound = quic::UserInbound<Server, ServerHandler, UserFromContext>;

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TUICInboundOptions options);

}  // namespace quorlane::tuic
