/*
 * Turns an accepted flow into the record for routing, logging the source before the user and
 * destination; the flow itself is left unchanged.
 */
#include "core/transport/listener/user_metadata.h"

#include "core/common/log/logger.h"
#include "core/common/quote.h"

namespace quorlane::listener {

adapter::InboundContext AcceptedMetadata(const Context& ctx, const adapter::LoggerPtr& logger,
                                         const AcceptedFlow& flow) {
  adapter::InboundContext metadata;
  // Identity fields are written through EditIdentity, while the two destination addresses are set
  // on the record directly.
  metadata.EditIdentity().inbound = flow.inbound_tag;
  metadata.EditIdentity().inbound_type = std::string(flow.inbound_type);
  metadata.EditIdentity().inbound_detour = flow.detour;
  metadata.origin_destination = flow.listen_addr;
  metadata.EditIdentity().source = flow.source;
  metadata.destination = flow.destination;
  const char* kind = flow.packet ? "inbound packet connection" : "inbound connection";
  logger->InfoContext(ctx, kind, " from ", flow.source);
  // An empty name leaves the record's user at its default, and the destination line is still
  // logged.
  if (!flow.user.empty()) {
    metadata.EditIdentity().user = flow.user;
    logger->InfoContext(ctx, "[", Escape(flow.user), "] ", kind, " to ", Escape(flow.destination.String()));
  } else {
    logger->InfoContext(ctx, kind, " to ", Escape(flow.destination.String()));
  }
  return metadata;
}

}  // namespace quorlane::listener
