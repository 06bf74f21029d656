/*
 * Recognises streams addressed to one of the marker names and turns them into packet flows for the
 * wrapped router. RouteStream decides by destination name and hands marked streams to RouteFlow.
 * That reports the handshake, settles the destination (read from the stream, or unspecified for
 * the legacy name), wraps the stream in a Conn and calls RoutePacket. Failures before routing
 * close the stream and are returned to the caller.
 */
#include "core/transport/uot/router.h"

#include "core/common/log/logger.h"
#include "core/common/network/buffered_conn.h"
#include "core/common/network/io_pool.h"
#include "core/common/quote.h"
#include "core/transport/uot/conn.h"
#include "core/transport/uot/names.h"
#include "core/transport/uot/read_parsed.h"

namespace quorlane::uot {

void Router::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  router_->AppendTracker(std::move(tracker));
}

network::Task<Error> Router::RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  const network::Socksaddr& destination = metadata.destination;
  if (!destination.IsFqdn() || !IsMagicAddress(destination.Fqdn()))
    co_return co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
  // Settled before metadata is moved, because destination is a reference into it. The
  // shared_from_this call below needs the router to be owned by a shared_ptr.
  const bool legacy = destination.Fqdn() == kLegacyMagicAddress;
  co_return co_await RouteFlow(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata), legacy);
}

network::Task<Error> Router::RouteFlow(std::shared_ptr<Router> self, Context ctx, network::ConnPtr conn,
                                       adapter::InboundContext metadata, bool legacy) {
  auto stream = network::BufferedConn::From(std::move(conn), network::kLargeBufferSize);
  // The client's request and datagrams follow only once its proxy
  // handshake has succeeded; whether the flow's destinations can be reached
  // shows per datagram.
  Error err;
  // A stream without a reporter skips this step and leaves err empty.
  if (auto* reporter = network::FindReporter(*stream))
    err = co_await reporter->ReportHandshakeSuccess({});
  if (err) {
    (void)stream->Close();
    co_return err;
  }
  if (legacy) {
    self->logger_->InfoContext(ctx, "inbound legacy UoT connection");
    metadata.domain = std::string(kLegacyMagicAddress);
    metadata.destination = network::Socksaddr(boost::asio::ip::address_v4::any(), 0);
    auto flow = std::make_shared<Conn>(std::move(stream), false, metadata.destination);
    co_return co_await self->router_->RoutePacket(std::move(ctx), std::move(flow), std::move(metadata));
  }
  Request request;
  auto parse = [&request](std::span<const std::byte> data) { return ParseRequest(data, request); };
  err = co_await ReadParsed(*stream, parse);
  if (err) {
    err = Wrap("UoT read request", err);
    self->logger_->ErrorContext(ctx, "process connection from ", metadata.Identity().source, ": ", err);
    (void)stream->Close();
    co_return err;
  }
  self->logger_->InfoContext(ctx, request.connect ? "inbound UoT connect connection to " : "inbound UoT connection to ",
                             Escape(request.destination.String()));
  metadata.domain = std::string(kMagicAddress);
  // The requested destination replaces the marker name before routing; metadata.domain still
  // records which marker was used.
  metadata.destination = request.destination;
  auto flow = std::make_shared<Conn>(std::move(stream), request.connect, request.destination);
  co_return co_await self->router_->RoutePacket(std::move(ctx), std::move(flow), std::move(metadata));
}

}  // namespace quorlane::uot
