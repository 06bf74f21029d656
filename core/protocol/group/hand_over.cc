/*
 * Passes a routed flow to a group member's own sink when it has one, and otherwise to the
 * connection manager with a dialer. Overloads of SinkFor, Pass and Relay cover streams and packet
 * flows, so that one template holds the decision for both. MemberDirectRoute serves ICMP flows
 * separately, by asking the member for its direct route.
 */
#include "core/protocol/group/hand_over.h"

#include <algorithm>

#include "core/common/interrupt/group.h"

namespace quorlane::group {
namespace {

// The connection argument is unused; its type selects the overload, and with it the stream or
// packet sink.
adapter::StreamSink* SinkFor(const adapter::Outbound& member, const network::ConnPtr&) { return member.Sinks().stream; }
adapter::PacketSink* SinkFor(const adapter::Outbound& member, const network::PacketConnPtr&) {
  return member.Sinks().packet;
}
network::Task<Error> Pass(adapter::StreamSink& sink, Context ctx, network::ConnPtr conn,
                          adapter::InboundContext metadata) {
  return sink.NewStream(std::move(ctx), std::move(conn), std::move(metadata));
}
network::Task<Error> Pass(adapter::PacketSink& sink, Context ctx, network::PacketConnPtr conn,
                          adapter::InboundContext metadata) {
  return sink.NewPacketFlow(std::move(ctx), std::move(conn), std::move(metadata));
}
network::Task<Error> Relay(adapter::ConnectionManager& manager, Context ctx, network::DialerPtr dialer,
                           network::ConnPtr conn, adapter::InboundContext metadata) {
  return manager.NewConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata));
}
network::Task<Error> Relay(adapter::ConnectionManager& manager, Context ctx, network::DialerPtr dialer,
                           network::PacketConnPtr conn, adapter::InboundContext metadata) {
  return manager.NewPacketConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata));
}

// The target is held for the whole hand-over: it keeps the member and the
// manager alive while they serve the flow.
template <typename ConnPtr>
network::Task<Error> HandOverAny(HandOverTarget target, Context ctx, ConnPtr conn, adapter::InboundContext metadata) {
  // Marked before the paths split, so both carry it. A selector that dials further down reads the
  // mark when it registers the connection in its interrupt group.
  ctx = interrupt::ContextWithIsExternalConnection(ctx);
  if (auto* sink = target.member ? SinkFor(*target.member, conn) : nullptr)
    co_return co_await Pass(*sink, std::move(ctx), std::move(conn), std::move(metadata));
  // Neither a sink nor the manager has taken conn at this point, so it is closed here. A missing
  // dialer decides the error first: target.missing is returned even if the manager is absent too.
  if (!target.dialer || !target.connection) {
    (void)conn->Close();
    co_return target.dialer ? Error::New("missing connection manager") : target.missing;
  }
  // The dialer is copied rather than moved, so target keeps its own reference until the flow has
  // ended.
  co_return co_await Relay(*target.connection, std::move(ctx), target.dialer, std::move(conn), std::move(metadata));
}

}  // namespace

network::Task<Error> HandOver(HandOverTarget target, Context ctx, network::ConnPtr conn,
                              adapter::InboundContext metadata) {
  // Not a coroutine itself: the arguments are moved into the frame of HandOverAny, which owns them
  // while the returned task runs.
  return HandOverAny(std::move(target), std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> HandOver(HandOverTarget target, Context ctx, network::PacketConnPtr conn,
                              adapter::InboundContext metadata) {
  return HandOverAny(std::move(target), std::move(ctx), std::move(conn), std::move(metadata));
}

Result<adapter::DirectRouteDestinationPtr> MemberDirectRoute(const std::shared_ptr<adapter::Outbound>& member,
                                                             const adapter::InboundContext& metadata,
                                                             std::shared_ptr<adapter::DirectRouteContext> route_context,
                                                             std::chrono::nanoseconds timeout) {
  adapter::DirectRouteOutbound* direct = member->DirectRoute();
  // Both conditions are needed: a member may offer a direct route and still not list this flow's
  // network. The member pointer must not be null.
  if (!member->HasNetwork(metadata.Identity().network) || !direct)
    return Error::New(std::string(constant::NetworkName(metadata.Identity().network)) +
                      " is not supported by outbound: " + member->Tag());
  return direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);
}

}  // namespace quorlane::group
