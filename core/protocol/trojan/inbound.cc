/*
 * Serves Trojan client connections from accept to routing. Serve does the TLS handshake when no
 * transport does it, lets the service read and check the request header, and passes the result to
 * Route, which picks one of four paths: stream, packet flow, multiplexed session or fallback.
 * Authenticated paths look up the user by the position that Init registered with the service, so
 * users_ must keep its order and size from then on. NewInbound builds the whole chain and must run
 * Init before the inbound serves, since Serve uses the service without a null check.
 */
#include "core/protocol/trojan/inbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/server_address.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/protocol/trojan/wire/mux_server.h"
#include "core/transport/mux/options.h"
#include "core/transport/tls/conn.h"
#include "core/transport/uot/router.h"

namespace quorlane::trojan {
namespace {

// Names the flow's inbound; the identity changes only when the name does,
// so a record copied after the name was given shares its identity.
void TrojanNameInbound(adapter::InboundContext& metadata, const std::string& tag) {
  const adapter::FlowIdentity& identity = metadata.Identity();
  if (identity.inbound == tag && identity.inbound_type == "trojan") return;
  adapter::FlowIdentity& named = metadata.EditIdentity();
  named.inbound = tag;
  named.inbound_type = "trojan";
}

}  // namespace

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::vector<option::TrojanUser> users)
    : TransportInbound("trojan", std::move(tag), std::move(router), std::move(logger)), users_(std::move(users)) {
  OwnRouter();
}

Error Inbound::Init(std::optional<Fallback> fallback) {
  // Moving the contents out leaves the optional itself engaged, so has_value() below still tells
  // whether a fallback was given.
  if (fallback) fallback_ = std::move(*fallback);
  // The sessions route what the service's handshake asks for.
  service_ = std::make_unique<Service>(fallback.has_value(), logger_);
  // A user's position in users_ is the identity the service works with; FillUser later turns it
  // back into a name. Names may be empty or repeated, positions can't be.
  std::vector<int> positions;
  std::vector<std::string> passwords;
  for (size_t i = 0; i < users_.size(); ++i) {
    positions.push_back(static_cast<int>(i));
    passwords.push_back(users_[i].password);
  }
  return service_->UpdateUsers(positions, passwords);
}

// Failures of the TLS handshake and of the request header meet in err, so both end in the same
// close and log lines at the bottom. A good request leaves early through Route, and its errors are
// not logged here.
network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  Error err;
  network::SetNoDelay(conn.get());
  // Through a transport, TLS belongs to the transport.
  if (TLSConfig() && !Transport()) {
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, *TLSConfig());
    // On failure conn still holds the plain connection, because it was not moved into the
    // handshake; the close below needs it.
    if (!tls_conn) {
      err = Wrap("TLS handshake", tls_conn.error());
    } else {
      conn = std::move(*tls_conn);
    }
  }
  // Copied now because metadata is moved into the context below, while both Route and the error
  // log still need the address.
  network::Socksaddr source = metadata.Identity().source;
  if (!err) {
    // The request header must be in within the deadline; the routing
    // steps lift it when they hand the connection on.
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + HandshakeTimeout());
    TrojanNameInbound(metadata, Tag());
    Context served = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(std::move(metadata)));
    auto request = co_await service_->Handshake(std::move(served), conn);
    if (request) {
      co_return co_await Route(std::move(*request), source);
    }
    err = request.error();
  }
  (void)co_await network::CloseOnHandshakeFailure(*conn, err);
  logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
  co_return err;
}

// Rebuilds the metadata from the request's context and dispatches on the kind. ContextFrom has to
// run before request.ctx is moved into one of the branches.
network::Task<Error> Inbound::Route(Request request, network::Socksaddr source) {
  // The record the connection was served with, with the addresses of the
  // request.
  auto carried = adapter::ContextFrom(request.ctx);
  // A copy, so the edits below leave the record held by the context as it was.
  adapter::InboundContext metadata = carried ? *carried : adapter::InboundContext{};
  // The identity is edited only when the source differs, since records may share one identity.
  if (source.IsValid() && source != metadata.Identity().source) metadata.EditIdentity().source = source;
  if (request.destination.IsValid()) metadata.destination = request.destination;
  switch (request.kind) {
    case Request::Kind::kStream:
      co_return co_await RouteStream(std::move(request.ctx), std::move(request.stream), std::move(metadata));
    case Request::Kind::kPacket:
      co_return co_await RoutePackets(std::move(request.ctx), std::move(request.packets), std::move(metadata));
    case Request::Kind::kFallback:
      co_return co_await RouteFallback(std::move(request.ctx), std::move(request.stream), std::move(metadata));
    case Request::Kind::kMux:
      co_return co_await RouteMux(std::move(request.ctx), std::move(request.stream), std::move(metadata));
  }
  co_return Error{};
}

// Maps the position in the context back to a configured user. With an unnamed user at position 2,
// shown becomes "2" and the identity's user is left alone; a named user gets both. A missing,
// negative or too large position returns false and changes neither output, and callers then drop
// the connection.
bool Inbound::FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& shown) const {
  auto user = UserFromContext(ctx);
  if (!user || *user < 0 || static_cast<size_t>(*user) >= users_.size()) return false;
  const std::string& name = users_[*user].name;
  if (!name.empty()) metadata.EditIdentity().user = name;
  shown = name.empty() ? std::to_string(*user) : Escape(name);
  return true;
}

network::Task<Error> Inbound::Refuse(network::ConnPtr conn) {
  Error err = network::ErrInvalidArgument();
  (void)co_await network::CloseOnHandshakeFailure(*conn, err);
  co_return err;
}

// Lifts the handshake deadline first, as the routed stream may live far longer than the handshake.
// Also called by RouteMux for each plain stream of a session, so the user check runs once per
// stream.
network::Task<Error> Inbound::RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  (void)conn->SetDeadline(network::kNoDeadline);
  TrojanNameInbound(metadata, Tag());
  std::string user;
  if (!FillUser(ctx, metadata, user)) {
    co_return co_await Refuse(std::move(conn));
  }
  logger_->InfoContext(ctx, "[", user, "] inbound connection to ", Escape(metadata.destination.String()));
  co_return co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> Inbound::RoutePackets(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata) {
  (void)conn->SetDeadline(network::kNoDeadline);
  TrojanNameInbound(metadata, Tag());
  std::string user;
  // A packet connection can't go through Refuse, which takes a stream, so it is closed here and
  // the same error is returned.
  if (!FillUser(ctx, metadata, user)) {
    (void)conn->Close();
    co_return network::ErrInvalidArgument();
  }
  logger_->InfoContext(ctx, "[", user, "] inbound packet connection to ", Escape(metadata.destination.String()));
  co_return co_await router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
}

network::Task<Error> Inbound::RouteMux(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  (void)conn->SetDeadline(network::kNoDeadline);
  network::Socksaddr source = metadata.Identity().source;
  // The handler holds a shared reference, so the inbound outlives the streams that still call into
  // it.
  auto self = SharedAs<Inbound>();
  // Runs once per stream, so the session's metadata is copied and only the destination replaced.
  // The captures live in the closure and not in the coroutine's frame, so the handler must stay
  // alive while any of its tasks runs.
  auto handler = [self, ctx, metadata](MuxRequest stream) -> network::Task<void> {
    adapter::InboundContext routed = metadata;
    routed.destination = stream.destination;
    if (stream.packets) {
      (void)co_await self->RoutePackets(ctx, std::move(stream.packets), std::move(routed));
      co_return;
    }
    (void)co_await self->RouteStream(ctx, std::move(stream.stream), std::move(routed));
  };
  Error err = co_await HandleMuxConnection(ctx, std::move(conn), Tasks(), std::move(handler), logger_);
  // EOF, closing and cancelling are the normal ends of a session and are not logged.
  if (!network::IsClosedOrCanceled(err) && !err.Is(ErrEOF()))
    logger_->DebugContext(ctx, "process connection from ", source, ": ", err);
  // The result is ErrClosed however the session ended; the real cause appears only in the debug
  // log.
  co_return ErrClosed();
}

// Picks the target by negotiated ALPN, then by default. No user is looked up, because these
// connections did not authenticate.
network::Task<Error> Inbound::RouteFallback(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  (void)conn->SetDeadline(network::kNoDeadline);
  network::Socksaddr target = fallback_.fallback;
  if (!fallback_.by_alpn.empty()) {
    auto* negotiator = network::FindIn<&network::StreamLayer::negotiator>(*conn);
    std::string alpn = negotiator ? negotiator->NegotiatedProtocol() : std::string();
    if (!alpn.empty()) {
      auto it = fallback_.by_alpn.find(alpn);
      // A negotiated protocol without an entry is refused even when a default target exists. With
      // entries for "h2" alone, "http/1.1" is refused, while a connection that negotiated nothing
      // goes on to the default.
      if (it == fallback_.by_alpn.end()) {
        logger_->DebugContext(ctx, "process connection from ", metadata.Identity().source,
                              ": fallback disabled for ALPN: ", Escape(alpn));
        co_return co_await Refuse(std::move(conn));
      }
      target = it->second;
    }
  }
  if (!target.IsValid()) {
    logger_->DebugContext(ctx, "process connection from ", metadata.Identity().source,
                          ": fallback disabled by default");
    co_return co_await Refuse(std::move(conn));
  }
  TrojanNameInbound(metadata, Tag());
  metadata.destination = target;
  logger_->InfoContext(ctx, "fallback connection to ", target);
  co_return co_await router_->RouteStream(std::move(ctx), std::move(conn), std::move(metadata));
}

// Builds the inbound from its options; the first step that fails returns its error and no inbound.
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
  // An empty server name counts as no fallback. With ALPN entries alone the default address stays
  // invalid, so RouteFallback refuses connections without a negotiated protocol.
  if ((options.fallback && !options.fallback->server.empty()) || !options.fallback_for_alpn.empty()) {
    fallback.emplace();
    if (options.fallback && !options.fallback->server.empty())
      fallback->fallback = network::ServerAddress(options.fallback->server, options.fallback->server_port);
    if (!options.fallback_for_alpn.empty()) {
      // Without TLS no protocol is negotiated and the entries could never match, so the
      // configuration is rejected at once.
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
  // Moved only after the transport has been given the same configuration; moving it earlier would
  // hand the transport a null pointer.
  inbound->SetTLSConfig(std::move(tls_config));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.network = {"tcp"};
  listen.listen = options;
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::trojan
