/*
 * Fills the routing record of one flow and logs it in the same call, keeping no state between
 * flows.
 */
#include "core/transport/listener/user_flow.h"

#include "core/common/quote.h"

namespace quorlane::listener {

adapter::InboundContext UserFlowMetadata(log::ContextLogger& logger, const Context& ctx, const FlowOrigin& origin,
                                         network::Socksaddr source, network::Socksaddr destination,
                                         const std::string& user, bool packet) {
  adapter::InboundContext metadata;
  metadata.inbound = origin.tag;
  metadata.inbound_type = origin.type;
  metadata.inbound_detour = origin.detour;
  // The inbound's own address, kept apart from destination, which is where the flow is to go.
  metadata.origin_destination = origin.listen;
  metadata.source = source;
  metadata.destination = destination;
  // Both log lines use this text, so a packet flow can be told from a stream in either.
  const char* kind = packet ? "inbound packet connection" : "inbound connection";
  logger.InfoContext(ctx, kind, " from ", source);
  if (!user.empty()) {
    metadata.user = user;
    logger.InfoContext(ctx, "[", Escape(user), "] ", kind, " to ", Escape(destination.String()));
  } else {
    logger.InfoContext(ctx, kind, " to ", Escape(destination.String()));
  }
  return metadata;
}

}  // namespace quorlane::listener
