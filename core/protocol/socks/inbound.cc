/*
 * Accepts SOCKS clients from a TCP listener and runs the server side of the protocol on each.
 * NewInbound builds the inbound, then the listener that calls it back, and joins the two before
 * Start opens the port. NewConnectionEx passes each connection to HandleConnection with a handler
 * made from the shared UserHandlers, and deals here with the errors that come back.
 */
#include "core/protocol/socks/inbound.h"

namespace quorlane::socks {

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, ServerOptions server)
    : InboundAdapter("socks", tag),
      logger_(logger),
      handlers_(std::make_shared<UserHandlers>("socks", tag, std::move(router), logger)),
      server_(std::move(server)) {}

Error Inbound::Start(adapter::StartStage stage) {
  // Other stages succeed without doing anything, as does a start with no listener set.
  if (stage != adapter::StartStage::kStart || !listener_) return {};
  return listener_->Start();
}

Error Inbound::Close() { return listener_ ? listener_->Close() : Error{}; }

network::Task<void> Inbound::NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                             adapter::CloseHandlerFunc on_close) {
  auto buffered = network::BufferedConn::From(std::move(conn));
  auto handler = handlers_->For(handlers_, metadata);
  Error err = co_await HandleConnection(ctx, buffered, server_, *handler, metadata.source, on_close);
  // On success on_close is not called here; the code below runs for failures alone.
  if (!err) co_return;
  co_await network::CloseOnHandshakeFailure(*buffered, err);
  if (on_close) on_close(err);
  // Ordinary disconnects are logged at debug level, to keep the error log for real failures.
  if (network::IsClosedOrCanceled(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, "process connection from ", metadata.source, ": ", err);
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::SocksInboundOptions options) {
  ServerOptions server{auth::Authenticator::New(options.users), std::chrono::minutes(5)};
  // A zero or negative setting keeps the five minutes given above.
  if (options.udp_timeout.value.count() > 0) server.udp_timeout = options.udp_timeout.value;
  auto inbound = std::make_shared<Inbound>(std::move(router), logger, tag, std::move(server));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.network = {"tcp"};
  listen.listen = options;
  listen.conn_handler = inbound;
  // The listener needs the inbound as its connection handler, so it can be attached only once both
  // exist.
  inbound->SetListener(listener::New(std::move(listen)));
  return std::shared_ptr<adapter::Inbound>(inbound);
}

}  // namespace quorlane::socks
