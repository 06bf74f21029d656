#include "core/protocol/group/hand_over.h"

#include <algorithm>

#include "core/common/interrupt/group.h"

namespace quorlane::group {
namespace {

adapter::StreamSink* SinkFor(const adapter::Outbound& member, const network::ConnPtr&) { return member.Sinks().stream; }
adapter::PacketSink* SinkFor(const adapter::Outbound& member, const network::PacketConnPtr&) {
  return member.Sinks().packet;
}
void Pass(adapter::StreamSink& sink, Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
          adapter::CloseHandlerFunc on_close) {
  sink.NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}
void Pass(adapter::PacketSink& sink, Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
          adapter::CloseHandlerFunc on_close) {
  sink.NewPacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}
// The relaying coroutine holds the manager for as long as it uses it.
network::Task<void> Relay(std::shared_ptr<adapter::ConnectionManager> manager, Context ctx, network::DialerPtr dialer,
                          network::ConnPtr conn, adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close) {
  Error err = co_await manager->NewConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata));
  if (on_close) on_close(std::move(err));
}
network::Task<void> Relay(std::shared_ptr<adapter::ConnectionManager> manager, Context ctx, network::DialerPtr dialer,
                          network::PacketConnPtr conn, adapter::InboundContext metadata,
                          adapter::CloseHandlerFunc on_close) {
  Error err =
      co_await manager->NewPacketConnection(std::move(ctx), std::move(dialer), std::move(conn), std::move(metadata));
  if (on_close) on_close(std::move(err));
}

template <typename ConnPtr>
void HandOverAny(const HandOverTarget& target, Context ctx, ConnPtr conn, adapter::InboundContext metadata,
                 adapter::CloseHandlerFunc on_close) {
  ctx = interrupt::ContextWithIsExternalConnection(ctx);
  if (auto* sink = target.member ? SinkFor(*target.member, conn) : nullptr)
    return Pass(*sink, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  if (!target.dialer || !target.connection) {
    (void)conn->Close();
    if (on_close) on_close(target.dialer ? Error::New("missing connection manager") : target.missing);
    return;
  }
  auto executor = conn->GetExecutor();
  target.tasks->Spawn(executor, Relay(target.connection, std::move(ctx), target.dialer, std::move(conn),
                                      std::move(metadata), std::move(on_close)));
}

}  // namespace

void HandOver(const HandOverTarget& target, Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
              adapter::CloseHandlerFunc on_close) {
  HandOverAny(target, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void HandOver(const HandOverTarget& target, Context ctx, network::PacketConnPtr conn,
              adapter::InboundContext metadata, adapter::CloseHandlerFunc on_close) {
  HandOverAny(target, std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

Result<adapter::DirectRouteDestinationPtr> MemberDirectRoute(const std::shared_ptr<adapter::Outbound>& member,
                                                             const adapter::InboundContext& metadata,
                                                             std::shared_ptr<adapter::DirectRouteContext> route_context,
                                                             std::chrono::nanoseconds timeout) {
  adapter::DirectRouteOutbound* direct = member->DirectRoute();
  if (!member->HasNetwork(metadata.Identity().network) || !direct)
    return Error::New(std::string(constant::NetworkName(metadata.Identity().network)) +
                      " is not supported by outbound: " + member->Tag());
  return direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);
}

}  // namespace quorlane::group
