// The record and the two log lines of a stream or UDP flow that a proxy
// inbound hands to the router once its client authenticated as a user
// (named, or with an empty name: then none is carried).
#pragma once

#include <string>

#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/log/logger.h"

namespace quorlane::listener {

struct FlowOrigin {
  std::string tag, type, detour;
  network::Socksaddr listen;  // the inbound's own address
};

adapter::InboundContext UserFlowMetadata(log::ContextLogger& logger, const Context& ctx, const FlowOrigin& origin,
                                         network::Socksaddr source, network::Socksaddr destination,
                                         const std::string& user, bool packet);

}  // namespace quorlane::listener
