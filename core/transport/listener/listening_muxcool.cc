// The listening inbound's Mux.Cool server: VMess and VLESS requests of the
// Mux command carry sessions whose sub-connections are routed one by one.
#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/quote.h"
#include "core/transport/listener/listening_inbound.h"
#include "core/transport/muxcool/server.h"

namespace quorlane::listener {

network::Task<Error> ListeningInbound::ServeMuxCool(Context ctx, network::ConnPtr conn,
                                                    adapter::InboundContext metadata, std::string shown) {
  auto self = shared_from_this();
  // The handler only starts each sub-connection's task, whose frame holds
  // copies of what it needs: the session may end before its tasks do.
  auto handler = [self, ctx, metadata, shown](muxcool::SubRequest sub) -> network::Task<void> {
    return self->RouteMuxCoolSub(ctx, metadata, shown, std::move(sub.stream), std::move(sub.packets),
                                 std::move(sub.destination));
  };
  // Behind a pointer: g++ 12 copies an aggregate argument of a coroutine
  // bytewise, leaving its string pointing into the caller's frame.
  auto xudp = std::make_shared<muxcool::XudpScope>(muxcool::XudpScope{xudp_, shown});
  Error err = co_await muxcool::Serve(std::move(conn), tasks_, std::move(handler), std::move(xudp));
  if (!err || err.Is(ErrEOF()) || network::IsClosedOrCanceled(err)) co_return Error{};
  co_return err;
}

network::Task<void> ListeningInbound::RouteMuxCoolSub(Context ctx, adapter::InboundContext metadata,
                                                      std::string shown, network::ConnPtr stream,
                                                      network::PacketConnPtr packets,
                                                      network::Socksaddr destination) {
  metadata.destination = destination;
  Context routed = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
  if (packets) {
    logger_->InfoContext(ctx, "[", shown, "] inbound packet connection to ", Escape(destination.String()));
    (void)co_await router_->RoutePacket(std::move(routed), std::move(packets), std::move(metadata));
    co_return;
  }
  logger_->InfoContext(ctx, "[", shown, "] inbound connection to ", Escape(destination.String()));
  (void)co_await router_->RouteStream(std::move(routed), std::move(stream), std::move(metadata));
}

}  // namespace quorlane::listener
