#include "core/protocol/mixed/inbound.h"

#include "core/protocol/http/wire/server.h"
#include "core/common/network/io_pool.h"
#include "core/transport/uot/router.h"

namespace quorlane::mixed {

Inbound::Inbound(std::string type, adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 socks::ServerOptions server)
    : InboundAdapter(type, tag),
      protocol_(type == "socks"  ? Protocol::kSocks
                : type == "http" ? Protocol::kHttp
                                 : Protocol::kByFirstByte),
      logs_every_failure_(type == "http"),
      logger_(logger),
      handlers_(type, tag, std::make_shared<uot::Router>(std::move(router), logger), logger),
      server_(std::move(server)) {
  server_.tasks = &tasks_;
}

void Inbound::SetListener(std::shared_ptr<listener::Listener> listener) {
  listener_ = std::move(listener);
  // UDP associations open their sockets through the listener, so its
  // interface binding and address reuse apply to them too.
  std::weak_ptr<listener::Listener> weak = listener_;
  server_.listen_udp = [weak](const network::Executor& executor,
                              const network::Socksaddr& local) -> Result<network::PacketConnPtr> {
    auto l = weak.lock();
    if (!l) return ErrClosed();
    auto conn = l->ListenPacket(executor, local);
    if (!conn) return conn.error();
    return network::PacketConnPtr(*conn);
  };
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart || !listener_) return {};
  if (tls_config_) {
    if (Error err = tls_config_->Start()) return Wrap("create TLS config", err);
  }
  return listener_->Start();
}

Error Inbound::Close() {
  Error err = listener_ ? listener_->Close() : Error{};
  // Closing their connections ends the handed-over handshakes and the
  // associations' watches.
  tasks_.StopAll();
  if (!network::OnIoThread() && !tasks_.Wait()) err = Join({err, Error::New("inbound tasks did not end")});
  if (tls_config_) {
    if (Error tls_err = tls_config_->Close()) err = tls_err;
  }
  return err;
}

network::Task<Error> Inbound::NewConnection(Context ctx, std::shared_ptr<network::BufferedConn> conn,
                                            adapter::CloseHandlerFunc on_close, adapter::InboundContext& metadata) {
  bool serve_socks = protocol_ == Protocol::kSocks;
  if (protocol_ == Protocol::kByFirstByte) {
    if (Error e = co_await conn->Fill(1)) co_return Wrap("peek first byte", e);
    auto first = static_cast<uint8_t>(conn->Buffered()[0]);
    serve_socks = first == 4 || first == 5;
  }
  if (serve_socks)
    co_return co_await socks::HandleConnection(ctx, conn, server_, handlers_, handlers_, std::move(metadata),
                                               std::move(on_close));
  co_return co_await httpproxy::HandleConnection(ctx, conn, server_.authenticator, handlers_, std::move(metadata),
                                                 std::move(on_close));
}

network::Task<void> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                   adapter::CloseHandlerFunc on_close) {
  Error err;
  if (tls_config_) {
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, *tls_config_);
    if (tls_conn)
      conn = std::move(*tls_conn);
    else
      err = Wrap("TLS handshake", tls_conn.error());
  }
  auto buffered = network::BufferedConn::From(std::move(conn));
  // The handlers lift the deadline when they hand the connection on.
  (void)buffered->SetDeadline(std::chrono::steady_clock::now() + handshake_timeout_);
  const network::Socksaddr source = metadata.source;
  if (!err) err = co_await NewConnection(ctx, buffered, on_close, metadata);
  if (!err) co_return;
  if (httpproxy::WasAnswered(err))
    (void)buffered->Close();
  else
    (void)co_await network::CloseOnHandshakeFailure(*buffered, err);
  if (on_close) on_close(err);
  // The HTTP inbound reports every failure, also a client that went away.
  if (!logs_every_failure_ && network::IsClosedOrCanceled(err))
    logger_->DebugContext(ctx, "connection closed: ", err);
  else
    logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
}

void Inbound::NewConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                              adapter::CloseHandlerFunc on_close) {
  auto executor = conn->GetExecutor();
  auto serve = [](std::shared_ptr<Inbound> self, Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                  adapter::CloseHandlerFunc on_close) -> network::Task<void> {
    co_await self->Serve(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
  };
  network::ConnPtr stop = conn;
  tasks_.Spawn(executor,
               serve(shared_from_this(), std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close)),
               [stop = std::move(stop)] { (void)stop->Close(); });
}

std::shared_ptr<Inbound> NewProxyInbound(const std::string& type, const Context& ctx, adapter::RouterPtr router,
                                         adapter::LoggerPtr logger, const std::string& tag,
                                         const option::ListenOptions& listen_options,
                                         const std::vector<option::AuthUser>& users, bool set_system_proxy) {
  socks::ServerOptions server;
  server.authenticator = auth::Authenticator::New(users);
  if (listen_options.udp_timeout.value.count() > 0) server.udp_timeout = listen_options.udp_timeout.value;
  auto inbound = std::make_shared<Inbound>(type, std::move(router), logger, tag, std::move(server));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.network = {"tcp"};
  listen.listen = listen_options;
  listen.conn_handler = inbound->StreamHandler();
  listen.set_system_proxy = set_system_proxy;
  listen.system_proxy_socks = type == "mixed";
  inbound->SetListener(listener::New(std::move(listen)));
  return inbound;
}

Result<std::shared_ptr<adapter::Inbound>> NewInboundOfType(const std::string& type, const Context& ctx,
                                                           adapter::RouterPtr router, adapter::LoggerPtr logger,
                                                           const std::string& tag,
                                                           const option::HTTPMixedInboundOptions& options) {
  tls::TLSServerConfigPtr tls_config;
  if (options.tls) {
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls, true});
    if (!config) return config.error();
    tls_config = std::move(*config);
  }
  auto inbound = NewProxyInbound(type, ctx, std::move(router), std::move(logger), tag, options, options.users,
                                 options.set_system_proxy);
  inbound->SetTLSConfig(std::move(tls_config));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::HTTPMixedInboundOptions options) {
  return NewInboundOfType("mixed", ctx, std::move(router), std::move(logger), tag, options);
}

}  // namespace quorlane::mixed
