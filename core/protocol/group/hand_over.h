// How the outbound groups pass on a routed flow: marked external, to a
// member that takes such flows itself, else to the connection manager,
// which dials through the given dialer; either way in the caller's task,
// to the flow's end.
#pragma once

#include "core/adapter/connection_handler.h"
#include "core/adapter/connections.h"
#include "core/adapter/direct_route.h"
#include "core/adapter/outbound.h"

namespace quorlane::group {

struct HandOverTarget {
  // The member whose own flow handler takes the flow, when it has one.
  adapter::Outbound* member = nullptr;
  // Else the connection manager dials through this.
  network::DialerPtr dialer;
  std::shared_ptr<adapter::ConnectionManager> connection;
  // The result when there is nothing to dial through.
  Error missing;
};

// Returns how the flow ended.
network::Task<Error> HandOver(HandOverTarget target, Context ctx, network::ConnPtr conn,
                              adapter::InboundContext metadata);
network::Task<Error> HandOver(HandOverTarget target, Context ctx, network::PacketConnPtr conn,
                              adapter::InboundContext metadata);

// The direct route of an ICMP flow through the group's member, which must
// list the flow's network.
Result<adapter::DirectRouteDestinationPtr> MemberDirectRoute(const std::shared_ptr<adapter::Outbound>& member,
                                                             const adapter::InboundContext& metadata,
                                                             std::shared_ptr<adapter::DirectRouteContext> route_context,
                                                             std::chrono::nanoseconds timeout);

}  // namespace quorlane::group
