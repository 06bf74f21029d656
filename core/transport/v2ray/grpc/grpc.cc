/*
 * Carries byte streams as gRPC-style calls over HTTP/2, for both ends. The client keeps one
 * session for reuse, opens a stream on it per dial and wraps that in a GunConn. The server accepts
 * TCP connections, optionally completes TLS, runs an HTTP/2 session on each and passes its
 * accepted streams, wrapped the same way, to the handler. Each side guards its shared state with a
 * mutex that is released before awaiting or closing. On the server, closed_ and the lists of weak
 * pointers let Close reach work started by Serve and ServeConn.
 */
#include "core/transport/v2ray/grpc/grpc.h"

#include "core/common/log/id.h"
#include "core/common/network/as_tuple.h"
#include "core/common/network/tcp_conn.h"
#include "core/transport/tls/dialer.h"
#include "core/transport/v2ray/grpc/gun.h"
#include "core/transport/v2ray/http1/head.h"

namespace quorlane::v2ray::grpc {

constexpr const char* kUserAgent = "grpc-go/1.48.0";

std::string RequestPath(const std::string& service_name) {
  std::string segment = http1::EscapePath(service_name);
  std::string escaped;
  // A slash inside the service name must not split the segment, so "a/b" gives "/a%2Fb/Tun". The
  // server unescapes the request path before comparing it with its own unescaped path.
  for (char c : segment) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  return "/" + escaped + "/Tun";
}

Error Client::Close() {
  mux::SessionPtr session;
  {
    std::lock_guard lock(mu_);
    // The session is taken out under the lock and closed after it is released, so closing does not
    // run with mu_ held.
    session = std::move(session_);
  }
  if (session) session->Close();
  return {};
}

network::Task<Result<network::ConnPtr>> Client::DialContext(Context ctx) {
  mux::SessionPtr session;
  {
    std::lock_guard lock(mu_);
    // A session that is closed or has no room for another stream is passed over, and a new
    // connection is dialled. The lock is dropped before that dial, since a mutex held across a
    // co_await would block other dials and might be unlocked on a different thread.
    if (session_ && !session_->IsClosed() && session_->CanTakeNewStream()) session = session_;
  }
  if (!session) {
    auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!conn) co_return conn.error();
    session = mux::NewH2Session(std::move(*conn), true, keep_alive_, exchange_);
    session->Start();
    std::lock_guard lock(mu_);
    session_ = session;
  }
  auto stream = session->Open({});
  if (!stream) co_return stream.error();
  co_return network::ConnPtr(std::make_shared<GunConn>(std::move(*stream)));
}

Server::Server(Context ctx, adapter::LoggerPtr logger, const option::V2RayGRPCOptions& options,
               tls::TLSServerConfigPtr tls, std::shared_ptr<adapter::UpstreamHandler> handler)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      tls_(std::move(tls)),
      handler_(std::move(handler)),
      path_("/" + options.service_name + "/Tun") {
  // Without a TLS configuration the server speaks HTTP/2 in clear text. With one, "h2" is put
  // first if it is missing, and a list that already names it keeps its order.
  if (tls_) {
    auto protos = tls_->NextProtos();
    if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) {
      protos.insert(protos.begin(), "h2");
      tls_->SetNextProtos(protos);
    }
  }
}

network::Task<Error> Server::ServePacket(std::shared_ptr<network::UdpPacketConn>) {
  co_return network::ErrInvalidArgument();
}

network::Task<Error> Server::Serve(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // The check and the registration share one lock: either Close finds the listener in the list,
    // or this call sees closed_ and returns.
    if (closed_) co_return ErrClosed();
    listeners_.push_back(listener);
  }
  for (;;) {
    boost::asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await listener->async_accept(peer, network::kTuple);
    if (ec) {
      std::lock_guard lock(mu_);
      // Close makes a pending accept fail, so closed_ is tested first and the caller gets
      // ErrClosed rather than the socket error.
      if (closed_) co_return ErrClosed();
      if (ec == boost::asio::error::connection_aborted || ec == boost::asio::error::no_descriptors) continue;
      co_return network::FromErrorCode(ec);
    }
    auto remote = network::Socksaddr::FromEndpoint(peer);
    network::ConnPtr conn = network::TcpConn::Make(std::move(socket), std::nullopt, remote);
    // The executor and the weak pointer are taken before conn is moved into ServeConn. Being weak,
    // the pointer in the callback does not prolong the connection's life.
    auto executor = conn->GetExecutor();
    std::weak_ptr<network::Conn> weak = conn;
    tasks_.Spawn(executor, ServeConn(std::move(conn), remote), [weak] {
      if (auto c = weak.lock()) (void)c->Close();
    });
  }
}

network::Task<void> Server::ServeConn(network::ConnPtr conn, network::Socksaddr remote) {
  auto self = shared_from_this();
  Context ctx = log::ContextWithNewID(ctx_);
  {
    std::lock_guard lock(mu_);
    // Listed before the TLS handshake, so Close can also end a connection that is still shaking
    // hands.
    conns_.push_back(conn);
  }
  if (tls_) {
    auto secured = co_await tls::ServerHandshake(ctx, conn, *tls_);
    if (!secured) {
      (void)conn->Close();
      if (logger_) logger_->ErrorContext(ctx, "process connection from ", remote.String(), ": TLS handshake: ", secured.error());
      co_return;
    }
    conn = *secured;
  }
  auto exchange = std::make_shared<mux::H2Exchange>();
  exchange->response_headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  // Vets a request by path, then method, then content type; the first mismatch is logged and
  // refused with 404. The query is cut off before the path is compared. The content type is
  // matched by prefix, so "application/grpc+proto" passes too.
  exchange->check = [this, ctx, remote](const mux::H2Request& req) -> std::optional<mux::H2Refusal> {
    Error reason;
    auto path = http1::UnescapePath(req.path.substr(0, req.path.find('?')));
    std::string content_type;
    for (const auto& [n, v] : req.headers)
      if (n == "content-type") content_type = v;
    if (!path || *path != path_) reason = Error::New("bad path: " + (path ? *path : req.path));
    else if (req.method != "POST") reason = Error::New("bad method: " + req.method);
    else if (!content_type.starts_with("application/grpc"))
      reason = Error::New("bad content type: " + content_type);
    if (!reason) return std::nullopt;
    if (logger_) logger_->ErrorContext(ctx, "process connection from ", remote.String(), ": ", reason);
    return mux::H2Refusal{404, reason};
  };
  auto session = mux::NewH2Session(conn, false, mux::KeepAlive{}, exchange);
  {
    std::lock_guard lock(mu_);
    // Close may have run during the handshake, before this session was listed. Testing closed_
    // under the lock that guards the list means the session is either seen by Close or not
    // started.
    if (closed_) {
      (void)conn->Close();
      co_return;
    }
    sessions_.push_back(session);
  }
  session->Start();
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) break;
    // Each stream is served on a task of the server's, to its end.
    auto serve = [](std::shared_ptr<adapter::UpstreamHandler> handler, Context ctx, network::ConnPtr stream,
                    adapter::FlowEnds ends) -> network::Task<void> {
      (void)co_await handler->NewStream(std::move(ctx), std::move(stream), std::move(ends));
    };
    // The serve coroutine takes what it needs as parameters, which are kept in its frame; captures
    // would die with the lambda object at the end of this iteration while the task still runs.
    network::ConnPtr gun = std::make_shared<GunConn>(std::move(*stream), remote);
    auto executor = gun->GetExecutor();
    tasks_.Spawn(executor, serve(handler_, log::ContextWithNewID(ctx_), gun, {remote, {}, nullptr}),
                 [gun] { (void)gun->Close(); });
  }
}

Error Server::Close() {
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listeners;
  std::vector<mux::SessionPtr> sessions;
  std::vector<network::ConnPtr> conns;
  {
    // Collects strong pointers under the lock and closes them after releasing it, because tasks
    // woken by the closing may take mu_ themselves. Entries whose object is already gone are
    // skipped.
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : listeners_)
      if (auto l = w.lock()) listeners.push_back(l);
    for (auto& w : sessions_)
      if (auto s = w.lock()) sessions.push_back(s);
    for (auto& w : conns_)
      if (auto c = w.lock()) conns.push_back(c);
  }
  for (auto& l : listeners) {
    // The overload with an error code keeps a failing close from throwing and cutting the shutdown
    // short.
    boost::system::error_code ignored;
    l->close(ignored);
  }
  for (auto& s : sessions) s->Close();
  for (auto& c : conns) (void)c->Close();
  tasks_.StopAll();
  return {};
}

Result<ClientTransportPtr> NewClient(const Context&, network::DialerPtr dialer, network::Socksaddr server,
                                     const option::V2RayGRPCOptions& options, tls::TLSClientConfigPtr tls) {
  auto exchange = std::make_shared<mux::H2Exchange>();
  exchange->path = RequestPath(options.service_name);
  exchange->authority = server.String();
  if (tls) {
    // With TLS the authority names the certificate's host instead of the dialled address, such as
    // "example.com:443" for port 443.
    if (!tls->ServerName().empty()) exchange->authority = tls->ServerName() + ":" + std::to_string(server.Port());
    if (tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
    dialer = std::make_shared<tls::Dialer>(std::move(dialer), tls);
  }
  exchange->request_headers = {{"content-type", "application/grpc"}, {"user-agent", kUserAgent}, {"te", "trailers"}};
  exchange->refused = [](int status) {
    return Error::New("v2ray-grpc: unexpected status: " + std::to_string(status) + " " + http1::ReasonPhrase(status));
  };
  // A connection idle for "idle_timeout" is pinged; one whose ping goes
  // unanswered for "ping_timeout" (15 s when 0) is closed.
  mux::KeepAlive keep_alive;
  if (options.idle_timeout.value.count() > 0) {
    auto deadline = options.ping_timeout.value.count() > 0 ? options.ping_timeout.value : std::chrono::seconds(15);
    // The second value counts the idle time in: 30 s idle with no ping timeout gives 30 s and 45
    // s. Without an idle timeout the default KeepAlive stays.
    keep_alive = {options.idle_timeout.value, options.idle_timeout.value + deadline};
  }
  return ClientTransportPtr(
      std::make_shared<Client>(std::move(dialer), server, std::move(exchange), keep_alive));
}

Result<ServerTransportPtr> NewServer(const Context& ctx, adapter::LoggerPtr logger,
                                     const option::V2RayGRPCOptions& options, tls::TLSServerConfigPtr tls,
                                     std::shared_ptr<adapter::UpstreamHandler> handler) {
  return ServerTransportPtr(
      std::make_shared<Server>(ctx, std::move(logger), options, std::move(tls), std::move(handler)));
}

}  // namespace quorlane::v2ray::grpc
