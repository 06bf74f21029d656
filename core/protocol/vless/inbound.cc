/*
 * Accepts VLESS connections and hands them to the router. Serve does the TLS handshake where no
 * transport does it, lets service_ read the request under a deadline, and passes the result to
 * Route. Route fills in the metadata, finds the user, and sends the connection on as packets, as a
 * multiplexed session or as a plain or Vision stream. NewInbound builds the router chain, the TLS
 * config and the transport around one shared Inbound.
 */
#include "core/protocol/vless/inbound.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/protocol/vless/vision_conn.h"
#include "core/protocol/vless/wire/conn.h"
#include "core/transport/mux/options.h"
#include "core/transport/packetaddr/packet_conn.h"
#include "core/transport/tls/conn.h"
#include "core/transport/uot/router.h"

namespace quorlane::vless {

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::vector<option::VLESSUser> users)
    : TransportInbound("vless", std::move(tag), std::move(router), std::move(logger)), users_(std::move(users)) {
  OwnRouter();
  std::vector<int> numbers;
  std::vector<std::string> uuids, flows;
  for (size_t i = 0; i < users_.size(); ++i) {
    // A user's number is its index in users_, and FillUser uses it to find the entry again; the
    // order of users_ must therefore not change without a new UpdateUsers.
    numbers.push_back(static_cast<int>(i));
    uuids.push_back(users_[i].uuid);
    flows.push_back(users_[i].flow);
  }
  service_.UpdateUsers(numbers, uuids, flows);
}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  Error err;
  network::SetNoDelay(conn.get());
  // Through a transport, TLS belongs to the transport.
  if (TLSConfig() && !Transport()) {
    // `conn` is replaced only on success, so after a failed handshake it is still the connection
    // below TLS, and the common failure path can close it.
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, *TLSConfig());
    if (!tls_conn) {
      err = Wrap("TLS handshake", tls_conn.error());
    } else {
      conn = std::move(*tls_conn);
    }
  }
  network::Socksaddr source = metadata.Identity().source;
  if (!err) {
    // The request header must be in within the deadline; routing lifts it.
    (void)conn->SetDeadline(std::chrono::steady_clock::now() + HandshakeTimeout());
    // The context gets its own copy of the metadata as it was at accept; what Route changes later
    // does not show there.
    Context served = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
    // Tells the service during the handshake whether this connection has the TLS layer Vision
    // needs. A refusal thus ends in the failure path here, and Route can use the TLS connection
    // without checking again.
    auto vision = [](const network::Conn& c) -> Error {
      auto tls = VisionTLSOf(c);
      return tls ? Error{} : tls.error();
    };
    // `conn` is passed as a copy of the pointer, because the failure path below still needs it.
    auto accepted = co_await service_.Handshake(std::move(served), conn, vision);
    if (accepted) {
      // Success leaves here, so all that follows the block handles a failed TLS or request
      // handshake.
      co_return co_await Route(std::move(*accepted), std::move(metadata));
    }
    err = accepted.error();
  }
  (void)co_await network::CloseOnHandshakeFailure(*conn, err);
  logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
  co_return err;
}

// Returns false, with `shown` untouched, when the context has no user or a number outside users_.
// The metadata gets a name only if one is configured, while the log text falls back to the number:
// user 2 without a name is shown as 2. The name is escaped for the log only.
bool Inbound::FillUser(const Context& ctx, adapter::InboundContext& metadata, std::string& shown) const {
  auto user = UserFromContext(ctx);
  if (!user || *user < 0 || static_cast<size_t>(*user) >= users_.size()) return false;
  const std::string& name = users_[*user].name;
  if (!name.empty()) metadata.EditIdentity().user = name;
  shown = name.empty() ? std::to_string(*user) : Escape(name);
  return true;
}

network::Task<Error> Inbound::Route(Accepted accepted, adapter::InboundContext metadata) {
  // A request without a valid destination keeps the one already in the metadata.
  if (accepted.destination.IsValid()) metadata.destination = accepted.destination;
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "vless";
  std::string user;
  // Looked up before accepted.ctx is moved away; an unknown user is turned down further on, where
  // the connection can be closed in the way its kind needs.
  bool known = FillUser(accepted.ctx, metadata, user);
  if (accepted.kind == Accepted::Kind::kPacket) {
    (void)accepted.packets->SetDeadline(network::kNoDeadline);
    if (!known) {
      (void)accepted.packets->Close();
      co_return network::ErrInvalidArgument();
    }
    if (packetaddr::IsMagicDestination(metadata.destination)) {
      // The magic address only marks the packet-address format and is no place to connect to, so
      // it is cleared and the packets are wrapped before the router sees them.
      metadata.destination = network::Socksaddr();
      accepted.packets = std::make_shared<packetaddr::PacketConn>(std::move(accepted.packets));
      logger_->InfoContext(accepted.ctx, "[", user, "] inbound packet addr connection");
    } else {
      logger_->InfoContext(accepted.ctx, "[", user, "] inbound packet connection to ",
                           Escape(metadata.destination.String()));
    }
    co_return co_await router_->RoutePacket(std::move(accepted.ctx), std::move(accepted.packets), std::move(metadata));
  }
  // For a Vision connection this value is replaced below by one built on accepted.raw.
  network::ConnPtr stream = std::move(accepted.stream);
  if (accepted.kind == Accepted::Kind::kVision) {
    // The check ran in the handshake, so the TLS connection is there.
    auto tls = VisionTLSOf(*accepted.raw);
    // VisionConn sits on a ServerConn over the raw connection and also gets the TLS connection
    // itself, the user and accepted.held.
    stream = std::make_shared<VisionConn>(std::make_shared<ServerConn>(accepted.raw), *tls, accepted.user,
                                          std::move(accepted.held));
  }
  (void)stream->SetDeadline(network::kNoDeadline);
  // Checked after the Vision stream is built, so that the failure is closed through the stream the
  // client is using.
  if (!known) {
    Error err = network::ErrInvalidArgument();
    (void)co_await network::CloseOnHandshakeFailure(*stream, err);
    co_return err;
  }
  // A multiplexed connection does not go to the router as one stream; ServeMuxCool takes over the
  // stream, the metadata and the name for the log.
  if (accepted.mux) {
    co_return co_await ServeMuxCool(accepted.ctx, std::move(stream), std::move(metadata), std::move(user));
  }
  // Logged before the call below moves the context and the metadata away.
  logger_->InfoContext(accepted.ctx, "[", user, "] inbound connection to ", Escape(metadata.destination.String()));
  co_return co_await router_->RouteStream(std::move(accepted.ctx), std::move(stream), std::move(metadata));
}

// Any failure returns before Listen is called, so an inbound that could not be fully set up never
// gets its listen options.
Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::VLESSInboundOptions options) {
  // Streams to the UDP-over-TCP names carry flows; with multiplexing, a
  // stream to its name carries a session whose streams may carry flows too.
  adapter::RouterPtr routing = std::make_shared<uot::Router>(std::move(router), logger);
  if (options.multiplex) {
    // The multiplexing router is put around the UDP-over-TCP one, so it sees a stream first and
    // passes on to the inner router; in the other order, flows inside a session would not be
    // recognised.
    QL_ASSIGN_OR_RETURN(routing, mux::NewRouterWithOptions(std::move(routing), logger, *options.multiplex));
  }
  // An empty UUID only brings a warning, and the user stays in the list.
  for (const auto& user : options.users)
    if (user.uuid.empty()) logger->Warn("vless user ", Escape(user.name), " has an empty UUID");
  bool has_transport = options.transport && !options.transport->type.empty();
  bool multiplex = options.multiplex && options.multiplex->enabled;
  bool flows = false;
  // One user with a flow is enough, since all users share the same TLS config.
  for (const auto& user : options.users) flows = flows || !user.flow.empty();
  auto inbound = std::make_shared<Inbound>(std::move(routing), logger, tag, options.users);
  tls::TLSServerConfigPtr tls_config;
  if (options.tls) {
    // The last option is true only for plain TLS: no transport type, multiplexing not enabled, and
    // no user with a flow.
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls, !has_transport && !multiplex && !flows});
    if (!config) return config.error();
    tls_config = std::move(*config);
  }
  if (options.transport) {
    // The inbound has to exist by now because the transport takes it as its handler. The TLS
    // config is passed as a copy here and moved into the inbound only afterwards; Serve leaves it
    // unused when a transport is set.
    auto transport = v2ray::NewServerTransport(ctx, logger, *options.transport, tls_config, inbound);
    if (!transport) return Wrap("create server transport: " + options.transport->type, transport.error());
    inbound->SetTransport(std::move(*transport));
  }
  inbound->SetTLSConfig(std::move(tls_config));
  // A client that reconnects finds its XUDP flows for as long as an idle
  // flow would live.
  inbound->SetXudpLinger(options.udp_timeout.value);
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  // Only TCP is listened on; UDP traffic arrives inside the accepted streams.
  listen.network = {"tcp"};
  listen.listen = options;
  // Comes last, once the transport, TLS config and linger time are set.
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::vless
