/*
 * Serves authenticated, padded CONNECT tunnels over HTTP/1.1, HTTP/2 and HTTP/3 and routes them.
 * Over TCP, Serve gives the connection to http_, which calls ServeHTTP1 or ServeHTTP2; both check
 * the request with Admit, build a Tunnel and pass it to RouteTunnel. Over UDP, StartListening
 * opens a separate HTTP/3 server. Init must run before connections arrive, because it creates
 * http_. The mutex mu_ guards closed_, sessions_ and h3_, which StopFeeds empties while
 * connections may still be coming in.
 */
#include "core/protocol/naive/inbound.h"

#include <algorithm>

#include "core/common/log/id.h"
#include "core/common/log/logger.h"
#include "core/common/network/replay.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/quote.h"
#include "core/protocol/naive/wire/padding.h"
#include "core/transport/mux/h2_session.h"
#include "core/transport/uot/router.h"
#include "core/transport/v2ray/http/conn_wrapper.h"

namespace quorlane::naive {

namespace http1 = v2ray::http1;

namespace {

// A missing header reads as empty text, so the checks that follow treat absent and empty alike.
std::string_view NaiveHeader(const http1::HeaderList& headers, std::string_view name) {
  return http1::FirstValue(headers, name).value_or(std::string_view());
}

}  // namespace

Inbound::Inbound(adapter::RouterPtr router, adapter::LoggerPtr logger, std::string tag, Context ctx,
                 option::NaiveInboundOptions options, std::shared_ptr<const auth::Authenticator> users)
    : ListeningInbound("naive", std::move(tag), std::move(router), std::move(logger)),
      ctx_(std::move(ctx)),
      options_(std::move(options)),
      networks_(options_.network.Build()),
      users_(std::move(users)) {
  OwnRouter();
}

void Inbound::Init(tls::TLSServerConfigPtr tls) {
  if (tls && Serves("tcp")) {
    // One port speaks both versions: ALPN offers "h2" first.
    auto protos = tls->NextProtos();
    // An empty list becomes h2, http/1.1, and a list of only http/1.1 gets h2 put in front. A list
    // that already names h2 keeps its order.
    if (protos.empty()) protos = {"h2", "http/1.1"};
    else if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) protos.insert(protos.begin(), "h2");
    tls->SetNextProtos(protos);
  }
  // The callbacks capture a plain this: http_ belongs to the inbound, and a shared pointer held in
  // it would keep the inbound alive forever.
  http_ = std::make_unique<http1::Server>(
      ctx_, logger_, tls,
      [this](Context c, const http1::RequestHead& r, http1::Exchange& e) { return ServeHTTP1(std::move(c), r, e); },
      [this](Context c, network::ConnPtr conn, network::Socksaddr remote) {
        return ServeHTTP2(std::move(c), std::move(conn), remote);
      });
  SetTLSConfig(std::move(tls));
}

bool Inbound::Serves(std::string_view network) const {
  return std::find(networks_.begin(), networks_.end(), network) != networks_.end();
}

// A TCP failure is returned at once, before HTTP/3 is tried. An HTTP/3 failure is fatal only when
// udp is the sole network; with tcp and udp both configured it becomes a warning and the TCP side
// keeps serving.
Error Inbound::StartListening() {
  if (Serves("tcp")) {
    if (Error err = Listener()->Start()) return err;
  }
  if (!Serves("udp")) return {};
  auto h3 = ListenHTTP3(ctx_, logger_, Listener(), SharedAs<Inbound>(), TLSConfig(), options_);
  if (!h3) {
    if (networks_.size() == 1) return h3.error();
    logger_->Warn(Wrap("naive http3 disabled", h3.error()));
    return {};
  }
  std::lock_guard lock(mu_);
  h3_ = std::move(*h3);
  return {};
}

// Everything to close is taken out under the lock but closed after it is released, so a Close that
// leads back to code needing mu_ cannot deadlock.
Error Inbound::StopFeeds() {
  std::vector<mux::SessionPtr> sessions;
  std::unique_ptr<HTTP3Server> h3;
  {
    std::lock_guard lock(mu_);
    // From here on, ServeHTTP2 closes a new connection instead of registering its session.
    closed_ = true;
    // The list holds weak pointers, so sessions that have already ended are skipped.
    for (auto& w : sessions_)
      if (auto s = w.lock()) sessions.push_back(std::move(s));
    sessions_.clear();
    h3 = std::move(h3_);
  }
  for (auto& s : sessions) s->Close();
  Error err = http_ ? http_->Close() : Error{};
  if (h3) {
    // An HTTP/3 error replaces one from the HTTP server; otherwise the first error stands.
    if (Error h3_err = h3->Close()) err = h3_err;
  }
  return err;
}

// TLS is not handled here, as http_ received the configuration in Init. Success is returned
// however the connection ended; failures are logged further down.
network::Task<Error> Inbound::Serve(Context, network::ConnPtr conn, adapter::InboundContext metadata) {
  // Set while conn is still held here, before it moves into the server.
  network::SetNoDelay(conn.get());
  co_await http_->ServeConn(std::move(conn), metadata.Identity().source);
  co_return Error{};
}

// Logs a refusal for both HTTP versions, but leaves the answer to the caller: HTTP/1.1 resets the
// connection, HTTP/2 replies with a status.
Admission Inbound::Admit(const Context& ctx, const network::Socksaddr& peer, const RequestFields& request) const {
  Admission admission = CheckRequest(request, *users_);
  if (admission.refusal)
    logger_->ErrorContext(ctx, "process connection from ", peer, ": ", admission.refusal->reason);
  return admission;
}

network::Task<void> Inbound::ServeHTTP1(Context ctx, const http1::RequestHead& request, http1::Exchange& exchange) {
  const network::Socksaddr peer = exchange.Remote();
  const RequestFields fields{request.method, NaiveHeader(request.headers, "Padding"),
                             NaiveHeader(request.headers, "Proxy-Authorization")};
  auto admission = Admit(ctx, peer, fields);
  if (admission.refusal) {
    // A prober learns nothing: the connection is reset without a reply.
    if (auto conn = exchange.Hijack()) {
      network::ResetWhenClosed(*conn);
      (void)conn->Close();
    }
    co_return;
  }
  const http1::HeaderList answer = {{"Padding", GeneratePaddingHeader()}};
  if (Error err = co_await exchange.ReplyOpen(200, answer)) {
    logger_->ErrorContext(ctx, "process connection from ", peer, ": ", Wrap("write response", err));
    co_return;
  }
  // Taken over only after the 200 reply went out through the exchange; from here the connection
  // carries raw tunnel bytes.
  network::ConnPtr conn = exchange.Hijack();
  if (!conn) {
    logger_->ErrorContext(ctx, "process connection from ", peer, ": hijack failed");
    co_return;
  }
  // What the client sent behind its head already belongs to the tunnel.
  std::string behind = exchange.TakeBehind();
  // If a client sends its head and 20 bytes of tunnel data together, those 20 bytes have already
  // left the socket. ReplayConn returns them first, then reads on from the connection; without it
  // the tunnel would lose its beginning.
  if (!behind.empty()) {
    std::vector<network::Buffer> held;
    held.push_back(network::Buffer::Copy(std::as_bytes(std::span(behind))));
    conn = std::make_shared<network::ReplayConn>(std::move(conn), std::move(held));
  }
  Tunnel tunnel;
  // Read before conn is moved into the tunnel on the next line. Unmap turns an IPv4 address
  // written in IPv6 form back into plain IPv4.
  tunnel.origin = conn->LocalAddr().Unmap();
  tunnel.stream = std::move(conn);
  tunnel.destination = TunnelDestination(NaiveHeader(request.headers, "-connect-authority"), request.target,
                                         NaiveHeader(request.headers, "Host"));
  tunnel.source = http1::SourceAddress(request, peer);
  tunnel.user = std::move(admission.user);
  // Awaited rather than spawned, since an HTTP/1.1 connection carries just this one tunnel.
  co_await RouteTunnel(log::ContextWithNewID(ctx), std::move(tunnel), false);
}

network::Task<void> Inbound::ServeHTTP2(Context ctx, network::ConnPtr conn, network::Socksaddr remote) {
  // Keeps the inbound alive while this coroutine is suspended, as the code below uses a plain
  // this.
  auto self = SharedAs<Inbound>();
  // The tunnels the check admitted, by stream, taken when accepted.
  auto admitted = std::make_shared<std::pair<std::mutex, std::unordered_map<uint32_t, Tunnel>>>();
  auto exchange = std::make_shared<mux::H2Exchange>();
  // Called with a stream's request headers before the accept loop below picks the stream up. An
  // admitted tunnel is stored under its stream id without its stream, which the loop fills in; a
  // refused one is never stored.
  exchange->check = [this, ctx, remote, admitted](const mux::H2Request& req) -> std::optional<mux::H2Refusal> {
    http1::RequestHead head;
    std::string_view padding, authorization, connect_authority;
    for (const auto& [name, value] : req.headers) {
      // HTTP/2 header names are lowercase, hence the plain comparison. The first non-empty value
      // of each field wins over repeats, while all x-forwarded-for values are collected under
      // their HTTP/1.1 spelling so that SourceAddress serves both versions.
      if (name == "padding" && padding.empty()) padding = value;
      else if (name == "proxy-authorization" && authorization.empty()) authorization = value;
      else if (name == "-connect-authority" && connect_authority.empty()) connect_authority = value;
      else if (name == "x-forwarded-for") head.headers.emplace_back("X-Forwarded-For", value);
    }
    auto admission = Admit(ctx, remote, {req.method, padding, authorization});
    if (admission.refusal) return mux::H2Refusal{admission.refusal->status, Error::New(admission.refusal->reason)};
    Tunnel tunnel;
    tunnel.destination = TunnelDestination(connect_authority, req.authority, {});
    tunnel.source = http1::SourceAddress(head, remote);
    tunnel.user = std::move(admission.user);
    std::lock_guard lock(admitted->first);
    admitted->second[req.stream_id] = std::move(tunnel);
    return std::nullopt;
  };
  exchange->response_fields = [](uint32_t) { return mux::H2Headers{{"padding", GeneratePaddingHeader()}}; };
  auto session = mux::NewH2Session(conn, false, mux::KeepAlive{}, exchange);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that adds the session: either StopFeeds finds the session in the
    // list, or this sees closed_. No session can slip between the two.
    if (closed_) {
      (void)conn->Close();
      co_return;
    }
    // Drops ended sessions on each new connection, so the list does not grow with every client
    // ever served.
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(session);
  }
  // Comes after the registration, so a running session is always one that StopFeeds can reach.
  session->Start();
  for (;;) {
    auto stream = co_await session->Accept();
    // Accept fails once the session is over, which ends the loop; tunnels already spawned are
    // separate tasks.
    if (!stream) break;
    Tunnel tunnel;
    {
      std::lock_guard lock(admitted->first);
      auto it = admitted->second.find((*stream)->Id());
      // A stream with no stored admission is closed, and the loop goes on with the others.
      if (it == admitted->second.end()) {
        (void)(*stream)->Close();
        continue;
      }
      tunnel = std::move(it->second);
      // Removed once taken, so the map holds only streams admitted but not yet accepted.
      admitted->second.erase(it);
    }
    tunnel.stream = *stream;
    // A second reference for SpawnSession, because tunnel is moved away in the same call. Spawning
    // lets the loop accept further streams while this tunnel runs, each with a log id of its own.
    network::ConnPtr stop = tunnel.stream;
    SpawnSession(stop, RouteTunnel(log::ContextWithNewID(ctx), std::move(tunnel), true));
  }
}

// Shared end of both TCP paths. With guarded set, as for HTTP/2 streams, the connection is wrapped
// so that it can be shut off once routing returns.
network::Task<void> Inbound::RouteTunnel(Context ctx, Tunnel tunnel, bool guarded) {
  auto self = SharedAs<Inbound>();
  std::string user_prefix = tunnel.user.empty() ? std::string() : "[" + Escape(tunnel.user) + "] ";
  logger_->InfoContext(ctx, user_prefix, "inbound connection from ", tunnel.source);
  // The destination is text chosen by the client, so it is escaped before it reaches the log.
  logger_->InfoContext(ctx, user_prefix, "inbound connection to ", Escape(tunnel.destination.String()));
  adapter::InboundContext metadata;
  metadata.EditIdentity().inbound = Tag();
  metadata.EditIdentity().inbound_type = "naive";
  metadata.EditIdentity().inbound_detour = Listener() ? Listener()->ListenOptions().detour : std::string();
  metadata.EditIdentity().source = tunnel.source;
  metadata.destination = tunnel.destination;
  metadata.origin_destination = tunnel.origin;
  metadata.EditIdentity().user = tunnel.user;
  // The arguments are named locals: GCC 12 releases converted temporaries
  // of a co_await's call twice.
  network::ConnPtr padded = std::make_shared<PaddingConn>(std::move(tunnel.stream));
  if (!guarded) {
    (void)co_await router_->RouteStream(std::move(ctx), std::move(padded), std::move(metadata));
    co_return;
  }
  // guard stays here while routed is moved into the router, so the wrapper can still be reached
  // afterwards.
  auto guard = std::make_shared<v2ray::http::HTTP2ConnWrapper>(std::move(padded));
  network::ConnPtr routed = guard;
  (void)co_await router_->RouteStream(std::move(ctx), std::move(routed), std::move(metadata));
  // Runs whatever RouteStream returned, as its result is ignored.
  guard->CloseWrapper();
}

Result<std::shared_ptr<adapter::Inbound>> NewInbound(const Context& ctx, adapter::RouterPtr router,
                                                     adapter::LoggerPtr logger, const std::string& tag,
                                                     option::NaiveInboundOptions options) {
  auto networks = options.network.Build();
  auto users = std::make_shared<const auth::Authenticator>(options.users);
  const bool tls_enabled = options.tls && options.tls->enabled;
  // QUIC has TLS built in, so udp cannot work without it. With tcp alone, TLS may be left out; tcp
  // and udp together without TLS are rejected as a whole.
  if (std::find(networks.begin(), networks.end(), "udp") != networks.end() && !tls_enabled)
    return Error::New("TLS is required for QUIC server");
  if (options.users.empty()) return Error::New("missing users");
  tls::TLSServerConfigPtr tls_config;
  if (options.tls) {
    auto config = tls::NewServerWithOptions({ctx, logger, *options.tls, false});
    if (!config) return config.error();
    tls_config = std::move(*config);
  }
  // Streams to the UDP-over-TCP names carry flows.
  adapter::RouterPtr routing = std::make_shared<uot::Router>(std::move(router), logger);
  auto inbound = std::make_shared<Inbound>(std::move(routing), logger, tag, ctx, options, std::move(users));
  // Init before Listen: http_ and the final ALPN list must be in place before a connection can
  // arrive.
  inbound->Init(std::move(tls_config));
  listener::Options listen;
  listen.context = ctx;
  listen.logger = logger;
  // With only udp configured no TCP is requested, yet the listener is still created, because
  // ListenHTTP3 takes it as an argument.
  if (std::find(networks.begin(), networks.end(), "tcp") != networks.end()) listen.network = {"tcp"};
  listen.listen = options;
  inbound->Listen(std::move(listen));
  return std::shared_ptr<adapter::Inbound>(std::move(inbound));
}

}  // namespace quorlane::naive
