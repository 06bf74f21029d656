/*
 * Takes in VMess connections, reads each request header under a deadline, and passes what it asks
 * for to the router as a stream, a packet connection or a mux session. A connection goes through
 * Serve, which does TLS when no transport has done it, and then through Handshake. The `handed_on`
 * flag between the two decides who deals with an error: until it is set, Serve closes the
 * connection and logs; afterwards Serve just returns the result. NewInbound puts the object
 * together, and the pool, transport and TLS config are set on it before it is given to the caller.
 */
#include "core/protocol/vmess/inbound.h"

#include <boost/asio/steady_timer.hpp>

#include "core/adapter/inbound_context_helpers.h"
#include "core/common/log/logger.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/protocol/vmess/server_conn.h"
#include "core/protocol/vmess/time_source.h"
#include "core/transport/mux/options.h"
#include "core/transport/packetaddr/packet_conn.h"
#include "core/transport/tls/conn.h"
#include "core/transport/uot/router.h"

namespace quorlane::vmess {
namespace {

constexpr auto kLegacyRefresh = std::chrono::seconds(10);
// The request header and, in the same read, the start of the payload.
constexpr size_t kVmessRequestBuffer = kMaxRequestHeader + 16 * 1024;

}  // namespace

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag,
                 std::vector<option::VMessUser> users, UnixClock clock, bool protect)
    : TransportInbound("vmess", std::move(tag), std::move(router), std::move(logger)),
      users_(std::move(users)),
      validator_(std::move(clock)),
      protect_(protect) {
  OwnRouter();
  std::vector<UserEntry> entries;
  // Entries keep the order of users_, because FillUser looks a request's user number up in users_.
  // A negative alterId counts as 0.
  for (const auto& user : users_)
    entries.push_back(UserEntry{UuidFromText(user.uuid), static_cast<uint32_t>(std::max<int64_t>(user.alterId, 0))});
  validator_.SetUsers(entries);
}

network::Task<void> Inbound::RefreshLegacy(std::shared_ptr<boost::asio::steady_timer> timer) {
  for (;;) {
    // The wait comes first, so the first refresh runs one interval after the start. Cancelling the
    // timer completes the wait with an error, which is how the loop ends.
    timer->expires_after(kLegacyRefresh);
    auto [ec] = co_await timer->async_wait(network::kTuple);
    if (ec) co_return;
    validator_.RefreshLegacy();
  }
}

Error Inbound::StartListening() {
  // Without legacy users there is no table to keep current, so no task is started.
  if (validator_.HasLegacyUsers()) {
    auto executor = (pool_ ? pool_ : &network::IoPoolFromContext(Context::Background()))->Next();
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    // The coroutine and the cancel callback each hold the timer, so it lives as long as either of
    // them may still touch it.
    Tasks().Spawn(executor, RefreshLegacy(timer), [timer] { timer->cancel(); });
  }
  return TransportInbound::StartListening();
}

network::Task<Error> Inbound::Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) {
  Error err;
  network::SetNoDelay(conn.get());
  // Through a transport, TLS belongs to the transport.
  if (TLSConfig() && !Transport()) {
    // `conn` is not moved here: if the handshake fails it still holds the raw connection, which is
    // the one closed below.
    auto tls_conn = co_await tls::ServerHandshake(ctx, conn, *TLSConfig());
    if (!tls_conn) {
      err = Wrap("TLS handshake", tls_conn.error());
    } else {
      conn = std::move(*tls_conn);
    }
  }
  // Copied now because `metadata` is moved into Handshake, while the log line at the end still
  // needs the source.
  network::Socksaddr source = metadata.Identity().source;
  if (!err) {
    bool handed_on = false;
    err = co_await Handshake(ctx, conn, std::move(metadata), handed_on);
    if (handed_on) co_return err;
  }
  (void)co_await network::CloseOnHandshakeFailure(*conn, err);
  logger_->ErrorContext(ctx, "process connection from ", source, ": ", err);
  co_return err;
}

network::Task<Error> Inbound::Handshake(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                                        bool& handed_on) {
  // The request header must be in within the deadline; it is lifted once
  // the connection is handed on.
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + HandshakeTimeout());
  std::vector<std::byte> buf(kVmessRequestBuffer);
  size_t have = 0;
  RequestReader reader(validator_, protect_);
  std::optional<Request> request;
  // A header may arrive in pieces. Each round shows the reader everything received so far, not
  // just the new bytes: after reads of 40 and 60 bytes it sees 40, then 100.
  while (!request) {
    auto n = co_await conn->Read(std::span(buf).subspan(have));
    if (!n) co_return Wrap("bad header", n.error());
    have += *n;
    auto read = reader.Read(std::span(buf).first(have));
    if (!read) co_return read.error();
    request = std::move(*read);
  }
  const RequestHeader& header = request->header;
  bool tcp = header.command != kCommandUdp;
  // What follows the header is payload already taken off the socket, so it must go to the stream
  // or it would be lost. With have = 300 and consumed = 120, `rest` is the last 180 bytes.
  auto rest = std::span(buf).subspan(request->consumed, have - request->consumed);
  // Anything but the UDP command is a byte stream, the mux command included.
  auto stream = ServerConn::New(conn, *request, rest, tcp ? Transfer::kStream : Transfer::kPacket);
  if (!stream) co_return Wrap("bad header", stream.error());
  (void)conn->SetDeadline(network::kNoDeadline);
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "vmess";
  std::string user = FillUser(request->user, metadata);
  // Set before any routing starts, so from here on Serve neither closes the connection nor logs
  // its end as a failure.
  handed_on = true;
  if (header.command == kCommandMux)
    co_return co_await ServeMuxCool(ctx, std::move(*stream), std::move(metadata), std::move(user));
  metadata.destination = header.destination;
  if (tcp) {
    // The context gets a copy of its own, since `metadata` is moved into the router call below.
    Context routed = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
    logger_->InfoContext(ctx, "[", user, "] inbound connection to ", Escape(metadata.destination.String()));
    co_return co_await router_->RouteStream(std::move(routed), std::move(*stream), std::move(metadata));
  }
  network::PacketConnPtr packets = std::make_shared<ChunkPacketConn>(std::move(*stream), header.destination);
  if (packetaddr::IsMagicDestination(metadata.destination)) {
    // Each datagram carries its own address.
    metadata.destination = network::Socksaddr();
    packets = std::make_shared<packetaddr::PacketConn>(std::move(packets));
    logger_->InfoContext(ctx, "[", user, "] inbound packet addr connection");
  } else {
    logger_->InfoContext(ctx, "[", user, "] inbound packet connection to ", Escape(metadata.destination.String()));
  }
  // Made after the branches above so that the copy in the context has the same destination as
  // `metadata`, which is empty for packetaddr.
  Context routed = adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
  co_return co_await router_->RoutePacket(std::move(routed), std::move(packets), std::move(metadata));
}

// Returns the label for log lines: user 2 without a name is "2", and the identity is then left as
// it was. A name goes into the identity as configured but into the label escaped.
std::string Inbound::FillUser(size_t user, adapter::InboundContext& metadata) const {
  const std::string& name = users_[user].name;
  if (!name.empty()) metadata.EditIdentity().user = name;
  return name.empty() ? std::to_string(user) : Escape(name);
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::VMessInboundOptions options) {
  // Streams to the UDP-over-TCP names carry flows; with multiplexing, a
  // stream to its name carries a session whose streams may carry flows too.
  adapter::RouterPtr routing = std::make_shared<uot::Router>(std::move(router), logger);
  // The mux router wraps the UDP-over-TCP one, so streams taken out of a session still pass
  // through the latter.
  if (options.multiplex) {
    QL_ASSIGN_OR_RETURN(routing, mux::NewRouterWithOptions(std::move(routing), logger, *options.multiplex));
  }
  // A transport with an empty type counts as none, which leaves the short-read check on.
  bool has_transport = options.transport && !options.transport->type.empty();
  auto inbound = std::make_shared<Inbound>(std::move(routing), logger, tag, options.users, UnixClockFromContext(ctx),
                                           !has_transport);
  inbound->SetIoPool(&network::IoPoolFromContext(ctx));
  tls::TLSServerConfigPtr tls_config;
  if (options.tls) {
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls, false});
    if (!config) return config.error();
    tls_config = std::move(*config);
  }
  if (options.transport) {
    // The transport takes the TLS config as well as the inbound, so this has to come before the
    // config is moved away below.
    auto transport = v2ray::NewServerTransport(ctx, logger, *options.transport, tls_config, inbound);
    if (!transport) return Wrap("create server transport: " + options.transport->type, transport.error());
    inbound->SetTransport(std::move(*transport));
  }
  // Stays null when TLS is not configured, and Serve then goes straight to the request header.
  inbound->SetTLSConfig(std::move(tls_config));
  // A client that reconnects finds its XUDP flows for as long as an idle
  // flow would live.
  inbound->SetXudpLinger(options.udp_timeout.value);
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  listen.network = {"tcp"};
  listen.listen = options;
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::vmess
