#include "core/protocol/trojan/inbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/server_address.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/transport/mux/options.h"
#include "core/transport/tls/conn.h"
#include "core/transport/uot/router.h"

namespace quorlane::trojan {

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::vector<option::TrojanUser> users)
    : InboundAdapter("trojan", std::move(tag)),
      router_(std::move(router)),
      logger_(std::move(logger)),
      users_(std::move(users)) {}

Error Inbound::Init(std::optional<Fallback> fallback) {
  // The service holds plain pointers back: the inbound outlives it.
  auto handler = adapter::NewUpstreamContextHandlerEx(
      [this](Context ctx, network::ConnPtr conn, adapter::InboundContext metadata, adapter::CloseHandlerFunc done) {
        RouteStream(std::move(ctx), std::move(conn), std::move(metadata), std::move(done));
      },
      [this](Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
             adapter::CloseHandlerFunc done) {
        RoutePackets(std::move(ctx), std::move(conn), std::move(metadata), std::move(done));
      });
  std::shared_ptr<adapter::UpstreamHandlerAdapterEx> fallback_handler;
  if (fallback) {
    fallback_ = std::move(*fallback);
    fallback_handler = adapter::NewUpstreamContextHandlerEx(
        [this](Context ctx, network::ConnPtr conn, adapter::InboundContext metadata, adapter::CloseHandlerFunc done) {
          RouteFallback(std::move(ctx), std::move(conn), std::move(metadata), std::move(done));
        },
        nullptr);
  }
  service_ = std::make_unique<Service>(std::move(handler), std::move(fallback_handler), logger_);
  std::vector<int> positions;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < users_.size(); ++i) {
    positions.push_back(static_cast<int>(i));
    passwords.push_back(users_[i].password);
  }
  return service_->UpdateUsers(positions, passwords);
}

Error Inbound::Start(adapter::StartStage stage) {
  if (stage != adapter::StartStage::kStart || !listener_) return {};
  if (tls_config_) {
    if (Error err = tls_config_->Start()) return Wrap("create TLS config", err);
  }
  if (!transport_) return listener_->Start();
  detour_ = listener_->ListenOptions().detour;
  for (const auto& network : transport_->Network()) {
    auto serve = [](std::shared_ptr<Inbound> self, network::Task<Error> task) -> network::Task<void> {
      Error err = co_await std::move(task);
      if (err && !network::IsClosedOrCanceled(err)) self->logger_->Error("transport serve error: ", err);
    };
    if (network == "tcp") {
      auto acceptor = listener_->ListenTCP();
      if (!acceptor) return acceptor.error();
      auto executor = (*acceptor)->get_executor();
      tasks_.Spawn(executor, serve(shared_from_this(), transport_->Serve(*acceptor)));
    } else if (network == "udp") {
      auto socket = listener_->ListenUDP();
      if (!socket) return socket.error();
      auto executor = (*socket)->GetExecutor();
      tasks_.Spawn(executor, serve(shared_from_this(), transport_->ServePacket(*socket)));
    }
  }
  return {};
}

Error Inbound::Close() {
  Error err = listener_ ? listener_->Close() : Error{};
  if (tls_config_) {
    if (Error tls_err = tls_config_->Close()) err = tls_err;
  }
  if (transport_) {
    if (Error transport_err = transport_->Close()) err = transport_err;
  }
  // With the sockets and the transport closed the serve loops end; closing
  // their connections ends the handed-over streams and refusals.
  tasks_.StopAll();
  if (!network::OnIoThread() && !tasks_.Wait()) err = Join({err, Error::New("inbound tasks did not end")});
  // The multiplex and UDP-over-TCP wrappers in front of the router.
  err = Join({err, router_->Close()});
  return err;
}

network::Task<void> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                   adapter::CloseHandlerFunc on_close) {
  Error err;
  network::SetNoDelay(conn.get());
  // Through a transport, TLS belongs to the transport.
  if (tls_config_ && !transport_) {
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, *tls_config_);
    if (!tls_conn) {
      err = Wrap("TLS handshake", tls_conn.error());
    } else {
      conn = std::move(*tls_conn);
    }
  }
  network::Socksaddr source = metadata.source;
  if (!err) {
    // The request header must be in within the deadline; the routing
    // callbacks lift it when they hand the connection on.
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + handshake_timeout_);
    Context served = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(std::move(metadata)));
    err = co_await service_->NewConnection(served, conn, source, on_close);
  }
  if (!err) co_return;
  (void)co_await network::CloseOnHandshakeFailure(*conn, err);
  if (on_close) on_close(err);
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

void Inbound::NewConnectionEx(Context ctx, network::ConnPtr conn, network::Socksaddr source,
                              network::Socksaddr destination, adapter::CloseHandlerFunc on_close) {
  adapter::InboundContext metadata;
  metadata.source = source;
  metadata.destination = destination;
  metadata.inbound_detour = detour_;
  logger_->InfoContext(ctx, "inbound connection from ", source);
  NewConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

bool Inbound::FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& shown) const {
  auto user = UserFromContext(ctx);
  if (!user || *user < 0 || static_cast<size_t>(*user) >= users_.size()) return false;
  const std::string& name = users_[*user].name;
  if (!name.empty()) metadata.user = name;
  shown = name.empty() ? std::to_string(*user) : Escape(name);
  return true;
}

void Inbound::Refuse(network::ConnPtr conn, adapter::CloseHandlerFunc on_close) {
  auto executor = conn->GetExecutor();
  network::ConnPtr stop = conn;
  tasks_.Spawn(
      executor,
      [](network::ConnPtr conn, adapter::CloseHandlerFunc on_close) -> network::Task<void> {
        Error err = network::ErrInvalidArgument();
        (void)co_await network::CloseOnHandshakeFailure(*conn, err);
        if (on_close) on_close(err);
      }(std::move(conn), std::move(on_close)),
      [stop = std::move(stop)] { (void)stop->Close(); });
}

void Inbound::RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                          adapter::CloseHandlerFunc on_close) {
  (void)conn->SetDeadline(network::kNoDeadline);
  metadata.inbound = Tag();
  metadata.inbound_type = "trojan";
  std::string user;
  if (!FillUser(ctx, metadata, user)) return Refuse(std::move(conn), std::move(on_close));
  logger_->InfoContext(ctx, "[", user, "] inbound connection to ", Escape(metadata.destination.String()));
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::RoutePackets(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                           adapter::CloseHandlerFunc on_close) {
  (void)conn->SetDeadline(network::kNoDeadline);
  metadata.inbound = Tag();
  metadata.inbound_type = "trojan";
  std::string user;
  if (!FillUser(ctx, metadata, user)) {
    (void)conn->Close();
    if (on_close) on_close(network::ErrInvalidArgument());
    return;
  }
  logger_->InfoContext(ctx, "[", user, "] inbound packet connection to ", Escape(metadata.destination.String()));
  router_->RoutePacketConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

void Inbound::RouteFallback(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                            adapter::CloseHandlerFunc on_close) {
  (void)conn->SetDeadline(network::kNoDeadline);
  network::Socksaddr target = fallback_.fallback;
  if (!fallback_.by_alpn.empty()) {
    auto* negotiator = network::FindIn<&network::StreamLayer::negotiator>(*conn);
    std::string alpn = negotiator ? negotiator->NegotiatedProtocol() : std::string();
    if (!alpn.empty()) {
      auto it = fallback_.by_alpn.find(alpn);
      if (it == fallback_.by_alpn.end()) {
        logger_->DebugContext(ctx, "process connection from ", metadata.source,
                              ": fallback disabled for ALPN: ", Escape(alpn));
        return Refuse(std::move(conn), std::move(on_close));
      }
      target = it->second;
    }
  }
  if (!target.IsValid()) {
    logger_->DebugContext(ctx, "process connection from ", metadata.source, ": fallback disabled by default");
    return Refuse(std::move(conn), std::move(on_close));
  }
  metadata.inbound = Tag();
  metadata.inbound_type = "trojan";
  metadata.destination = target;
  logger_->InfoContext(ctx, "fallback connection to ", target);
  router_->RouteConnectionEx(std::move(ctx), std::move(conn), std::move(metadata), std::move(on_close));
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::TrojanInboundOptions options) {
  bool has_transport = options.transport && !options.transport->type.empty();
  tls::TLSServerConfigPtr tls_config;
  if (options.tls) {
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls, !has_transport});
    if (!config) return config.error();
    tls_config = std::move(*config);
  }
  for (const auto& user : options.users)
    if (user.password.empty()) logger->Warn("trojan user ", Escape(user.name), " has an empty password");

  std::optional<Inbound::Fallback> fallback;
  if ((options.fallback && !options.fallback->server.empty()) || !options.fallback_for_alpn.empty()) {
    fallback.emplace();
    if (options.fallback && !options.fallback->server.empty())
      fallback->fallback = network::ServerAddress(options.fallback->server, options.fallback->server_port);
    if (!options.fallback_for_alpn.empty()) {
      if (!tls_config) return Error::New("fallback for ALPN is not supported without TLS");
      for (const auto& [alpn, server] : options.fallback_for_alpn) {
        auto addr = network::ServerAddress(server.server, server.server_port);
        if (server.server.empty())
          return Error::New("invalid fallback address for ALPN " + alpn + ": " + addr.String());
        fallback->by_alpn.emplace(alpn, addr);
      }
    }
  }
  // Streams to the UDP-over-TCP names carry flows; with multiplexing, a
  // stream to its name carries a session whose streams may carry flows too.
  adapter::RouterPtr routing = std::make_shared<uot::Router>(std::move(router), logger);
  if (options.multiplex) {
    QL_ASSIGN_OR_RETURN(routing, mux::NewRouterWithOptions(std::move(routing), logger, *options.multiplex));
  }
  auto inbound = std::make_shared<Inbound>(std::move(routing), logger, tag, options.users);
  if (Error err = inbound->Init(std::move(fallback))) return err;
  if (options.transport) {
    auto transport = v2ray::NewServerTransport(ctx, logger, *options.transport, tls_config, inbound);
    if (!transport) return Wrap("create server transport: " + options.transport->type, transport.error());
    inbound->SetTransport(std::move(*transport));
  }
  inbound->SetTLSConfig(std::move(tls_config));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.network = {"tcp"};
  listen.listen = options;
  listen.conn_handler = inbound->StreamHandler();
  inbound->SetListener(listener::New(std::move(listen)));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::trojan
