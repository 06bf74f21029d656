/*
 * Wraps a router and refuses streams whose destination is a marker name, passing other streams and
 * all packet connections on. A refused stream is first reported to its close callback and logged,
 * then failed and closed by a coroutine on the connection's executor.
 */
#include "core/common/uot/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/common/uot/names.h"
#include "core/log/logger.h"

namespace quorlane::uot {
namespace {

bool Marked(const adapter::InboundContext& metadata) {
  return metadata.destination.IsFqdn() && IsMagicAddress(metadata.destination.Fqdn());
}

}  // namespace

Error ErrNotAvailable() { return Error::New("UDP-over-TCP is not available in this build"); }

void Router::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  router_->AppendTracker(std::move(tracker));
}

void Router::RouteConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) {
  if (!Marked(metadata)) {
    router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
    return;
  }
  Error err = ErrNotAvailable();
  // The callback hears of the refusal before this returns; the client's
  // failure reply and the close follow on the connection's thread.
  if (on_close) on_close(err);
  logger_->ErrorContext(ctx, "process connection from ", metadata.source, ": ", err);
  // Taken before conn is moved into the coroutine, because the order in which call arguments are
  // evaluated is not fixed.
  auto executor = conn->GetExecutor();
  // conn and err are parameters, not captures: a coroutine's frame keeps its parameters, while
  // captures would go away with the temporary lambda.
  boost::asio::co_spawn(
      executor,
      [](network::ConnPtr conn, Error err) -> network::Task<void> {
        co_await network::CloseOnHandshakeFailure(*conn, std::move(err));
      }(std::move(conn), std::move(err)),
      boost::asio::detached);
}

void Router::RoutePacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                                     adapter::CloseHandlerFunc on_close) {
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

}  // namespace quorlane::uot
