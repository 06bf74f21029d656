/*
 * Accepts local proxy connections and turns each into a routed stream or UDP flow. Serve runs an
 * optional TLS handshake, then Handshake picks the SOCKS or HTTP server and yields a request,
 * which handlers_ names, logs and passes to the router. Connections handed over by another inbound
 * enter through NewStream, flows through NewPacketFlow. The factories at the end must call Open
 * before the inbound is used, since it creates the listener and gives the SOCKS server its way to
 * open UDP sockets.
 */
#include "core/protocol/mixed/inbound.h"

#include "core/protocol/http/wire/server.h"
#include "core/common/network/io_pool.h"
#include "core/transport/uot/router.h"

namespace quorlane::mixed {

// Streams to the UDP-over-TCP names carry flows: the inbound routes through
// a wrapper of its own.
Inbound::Inbound(std::string type, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 socks::ServerOptions server)
    : ListeningInbound(type, tag, std::make_shared<uot::Router>(std::move(router), logger), logger),
      protocol_(type == "socks"  ? Protocol::kSocks
                : type == "http" ? Protocol::kHttp
                                 : Protocol::kByFirstByte),
      logs_every_failure_(type == "http"),
      handlers_(type, tag, router_, logger),
      server_(std::move(server)) {
  // handlers_ was built with router_, the base's wrapped router; the constructor's own router
  // parameter was already moved from by then.
  OwnRouter();
  DeclareSinks({this, this});
  // Points into this object, so it can be set only here: the caller filled in server before the
  // inbound existed.
  server_.tasks = &Tasks();
}

void Inbound::Open(listener::Options options) {
  // Has to come before Listener() is read below for the UDP sockets.
  Listen(std::move(options));
  // UDP associations open their sockets through the listener, so its
  // interface binding and address reuse apply to them too.
  std::weak_ptr<listener::Listener> weak = Listener();
  // The closure holds the listener weakly, so server_ does not keep it alive; an association asked
  // for after the listener is gone gets ErrClosed.
  server_.listen_udp = [weak](const network::Executor& executor,
                              const network::Socksaddr& local) -> Result<network::PacketConnPtr> {
    auto l = weak.lock();
    if (!l) return ErrClosed();
    auto conn = l->ListenPacket(executor, local);
    if (!conn) return conn.error();
    return network::PacketConnPtr(*conn);
  };
}

network::Task<Result<socks::Request>> Inbound::Handshake(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                                         adapter::InboundContext& metadata) {
  bool serve_socks = protocol_ == Protocol::kSocks;
  if (protocol_ == Protocol::kByFirstByte) {
    // Waits for one byte and leaves it in the buffer, so the server chosen below still reads the
    // connection from its start.
    if (Error e = co_await conn->Fill(1)) co_return Wrap("peek first byte", e);
    auto first = static_cast<uint8_t>(conn->Buffered()[0]);
    // A SOCKS client opens with its version number, 4 or 5. An HTTP request opens with a letter,
    // such as 67 for the C of CONNECT, so every other value goes to the HTTP server.
    serve_socks = first == 4 || first == 5;
  }
  if (serve_socks) co_return co_await socks::Handshake(ctx, conn, server_, metadata);
  const httpproxy::ServerOptions http{server_.authenticator, HandshakeTimeout(), &Tasks()};
  auto handoff = co_await httpproxy::HandleConnection(ctx, conn, http, handlers_, metadata);
  if (!handoff) co_return handoff.error();
  // No stream means the HTTP server dealt with the requests itself; the empty request makes Serve
  // end without routing.
  if (!handoff->stream) co_return socks::Request{};
  co_return socks::StreamRequest(std::move(handoff->ctx), std::move(handoff->stream));
}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  Error err;
  // A failed handshake is kept in err rather than returned, so that it reaches the shared closing
  // and logging at the end. conn still holds the plain connection then, because it is replaced
  // only on success.
  if (TLSConfig()) {
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, *TLSConfig());
    if (tls_conn)
      conn = std::move(*tls_conn);
    else
      err = Wrap("TLS handshake", tls_conn.error());
  }
  auto buffered = network::BufferedConn::From(std::move(conn));
  // The handlers lift the deadline when they hand the connection on.
  (void)buffered->SetDeadline(std::chrono::steady_clock::now() + HandshakeTimeout());
  // Copied now because Handshake receives metadata by reference and may change it; the failure log
  // names the peer as it was on accept.
  const network::Socksaddr source = metadata.Identity().source;
  socks::Request request;
  if (!err) {
    auto handshake = co_await Handshake(ctx, buffered, metadata);
    if (handshake)
      request = std::move(*handshake);
    else
      err = handshake.error();
  }
  if (!err) {
    if (request.kind == socks::Request::Kind::kStream)
      co_return co_await handlers_.NewStream(std::move(request.ctx), std::move(request.stream), std::move(metadata));
    // The flow is awaited here, so this session lasts as long as the association does, and
    // flow_ended then learns how it ended.
    if (request.kind == socks::Request::Kind::kPacket) {
      Error ended =
          co_await handlers_.NewPacketFlow(std::move(request.ctx), std::move(request.flow), std::move(metadata));
      // The association's control connection closes with its flow.
      if (request.flow_ended) request.flow_ended(ended);
      co_return ended;
    }
    co_return Error{};
  }
  // When the HTTP server has already sent its error reply, only the close is left; other failures
  // go through the common handshake failure close.
  if (httpproxy::WasAnswered(err))
    (void)buffered->Close();
  else
    (void)co_await network::CloseOnHandshakeFailure(*buffered, err);
  // The HTTP inbound reports every failure, also a client that went away.
  if (!logs_every_failure_ && network::IsClosedOrCanceled(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
  co_return err;
}

network::Task<Error> Inbound::NewStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  return ServeHandedOver(std::move(ctx), std::move(conn), std::move(metadata));
}

// Skips Serve and its handshakes, since the flow is already unwrapped; only the naming, logging
// and routing remain.
network::Task<Error> Inbound::NewPacketFlow(Context ctx, network::PacketConnPtr conn,
                                            adapter::InboundContext metadata) {
  return handlers_.NewPacketFlow(std::move(ctx), std::move(conn), std::move(metadata));
}

std::shared_ptr<Inbound> NewProxyInbound(const std::string& type, const Context& ctx, adapter::RouterPtr router,
                                         adapter::LoggerPtr logger, const std::string& tag,
                                         const option::ListenOptions& listen_options,
                                         const std::vector<option::AuthUser>& users, bool set_system_proxy) {
  socks::ServerOptions server;
  server.authenticator = auth::Authenticator::New(users);
  // Zero or a negative value leaves the default of ServerOptions in place.
  if (listen_options.udp_timeout.value.count() > 0) server.udp_timeout = listen_options.udp_timeout.value;
  auto inbound = std::make_shared<Inbound>(type, std::move(router), logger, tag, std::move(server));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  // Only TCP is listened on. UDP sockets are opened one by one for associations, through
  // listen_udp.
  listen.network = {"tcp"};
  listen.listen = listen_options;
  listen.set_system_proxy = set_system_proxy;
  // Of the types here only "mixed" is announced as a SOCKS system proxy too: an "http" port would
  // not understand SOCKS.
  listen.system_proxy_socks = type == "mixed";
  inbound->Open(std::move(listen));
  return inbound;
}

Result<std::shared_ptr<adapter::Inbound>> NewInboundOfType(const std::string& type, const Context& ctx,
                                                           adapter::RouterPtr router, adapter::LoggerPtr logger,
                                                           const std::string& tag,
                                                           const option::HTTPMixedInboundOptions& options) {
  // Built before the inbound, so a bad TLS configuration returns its error before any listener is
  // made. Without TLS options it stays null, and Serve then skips the TLS handshake.
  tls::TLSServerConfigPtr tls_config;
  if (options.tls) {
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls, true});
    if (!config) return config.error();
    tls_config = std::move(*config);
  }
  auto inbound = NewProxyInbound(type, ctx, std::move(router), std::move(logger), tag, options, options.users,
                                 options.set_system_proxy);
  // Set after the listener is created but before the caller receives the inbound; Serve looks it
  // up for each connection.
  inbound->SetTLSConfig(std::move(tls_config));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HTTPMixedInboundOptions options) {
  return NewInboundOfType("mixed", ctx, std::move(router), std::move(logger), tag, options);
}

}  // namespace quorlane::mixed
