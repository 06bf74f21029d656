// HTTP/3 over one QUIC connection of the layer (nghttp3 for framing and
// QPACK). The session runs on the connection's executor: one reader per
// stream feeds nghttp3, one writer moves what nghttp3 produces into the
// streams, whose own buffers then hold it until acknowledged.
#pragma once

#include <nghttp3/nghttp3.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/context.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/http3/tunnel.h"

namespace quorlane::quic::http3 {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The header's value, or empty.
  std::string Header(std::string_view name) const;
};

// A server's answer to one request.
using Handler = std::function<Response(const Request&)>;
// An answer that may wait for something (a proxied site).
using AsyncHandler = std::function<network::Task<Response>(Request)>;
// Offered the first bytes of each request stream (at least two, or all the
// stream had): returns true to take the stream over from HTTP/3, which
// then forgets it. Another protocol may share the connection this way.
using StreamTaker = std::function<bool(StreamPtr stream, std::span<const std::byte> first)>;

// What a server session does besides HTTP/3: answers may wait, and
// streams may be taken over.
// A CONNECT request served as a tunnel: the handler answers it through
// the tunnel (Respond) and then reads and writes its stream.
using TunnelHandler = std::function<network::Task<void>(Request head, TunnelPtr tunnel)>;

struct ServerHooks {
  AsyncHandler handler;  // null: 404 to everything
  StreamTaker taker;     // null: every stream is a request
  TunnelHandler tunnel;  // null: CONNECT is answered like any request
};

// A client's CONNECT: the response head, and the tunnel when it is a 200.
struct Connected {
  Response response;
  TunnelPtr tunnel;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A client session; `max_body` bounds every response body.
  static Result<std::shared_ptr<Session>> Client(ConnectionPtr conn, size_t max_body);
  // A server session answering with `handler`; runs until the connection ends.
  static Result<std::shared_ptr<Session>> Server(ConnectionPtr conn, Handler handler, size_t max_body);
  static Result<std::shared_ptr<Session>> Server(ConnectionPtr conn, ServerHooks hooks, size_t max_body);
  ~Session();

  // One request and its whole response (any executor).
  network::Task<Result<Response>> RoundTrip(Context ctx, Request request);
  // Opens a CONNECT tunnel to `request.authority` (on the session's
  // executor); the tunnel then belongs to that executor.
  network::Task<Result<Connected>> Connect(Context ctx, Request request);
  bool IsAlive() const { return conn_->IsAlive() && !failed_; }
  Connection& connection() const { return *conn_; }
  // Sends GOAWAY-free close: the connection ends with H3_NO_ERROR.
  void Close();

 private:
  friend class TunnelConn;
  struct Exchange;
  Session(ConnectionPtr conn, bool server, Handler handler, size_t max_body);
  Error Init();
  void Spawn(network::Task<void> task);
  network::Task<Error> Open();
  network::Task<void> AcceptLoop(bool bidi);
  network::Task<void> ReadLoop(StreamPtr stream);
  network::Task<void> WriteLoop();
  network::Task<Result<Response>> RoundTripHere(Context ctx, Request request);
  // A new request stream and its exchange, both noted by the session.
  network::Task<Result<std::shared_ptr<Exchange>>> OpenExchange(const Context& ctx, Request request);
  void Kick();
  void Fail(Error err);
  void Respond(Exchange& ex);
  void Submit(Exchange& ex, Response r);
  network::Task<void> RespondLater(std::shared_ptr<Exchange> ex);
  // Tunnels: the server's answer, a write or end to send, the end of reads.
  Error RespondTunnel(int64_t id, int status, const Headers& headers, bool open);
  void ResumeTunnel(int64_t id);
  void FailTunnel(int64_t id, const Error& err);
  void ShutdownTunnel(int64_t id, bool reset);
  network::Task<void> ServeTunnel(std::shared_ptr<Exchange> ex);
  network::Task<Result<Connected>> ConnectHere(Context ctx, Request request);
  // Feeds received bytes to nghttp3; false once the session failed.
  bool Feed(int64_t id, std::span<const std::byte> data, bool fin);

  static int OnAckedData(nghttp3_conn*, int64_t id, uint64_t len, void* user, void* stream_user);
  static int OnStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream_user);
  static int OnRecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void* stream_user);
  static int OnDeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* user, void* stream_user);
  static int OnBeginHeaders(nghttp3_conn*, int64_t id, void* user, void* stream_user);
  static int OnRecvHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                          uint8_t flags, void* user, void* stream_user);
  static int OnEndHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void* stream_user);
  static int OnEndStream(nghttp3_conn*, int64_t id, void* user, void* stream_user);
  static int OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream_user);
  static int OnStopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void* stream_user);
  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void* user, void* stream_user);

  ConnectionPtr conn_;
  bool server_;
  Handler handler_;
  ServerHooks hooks_;
  size_t max_body_;
  nghttp3_conn* h3_ = nullptr;
  bool failed_ = false;
  Error err_;
  std::map<int64_t, StreamPtr> streams_;
  std::map<int64_t, std::shared_ptr<Exchange>> exchanges_;
  Notifier write_notify_;
  bool write_pending_ = false;
  network::TaskGroup tasks_;
};
using SessionPtr = std::shared_ptr<Session>;

// An HTTP/3 client that keeps one connection and dials again once it is
// gone. `dial` makes the QUIC connection (ALPN "h3"); a request whose
// 0-RTT the server refused is sent once more on a new connection.
class Client {
 public:
  using DialFunc = std::function<network::Task<Result<ConnectionPtr>>(Context)>;
  // Its state lives on `ex`; requests may come from any executor.
  Client(network::Executor ex, DialFunc dial, size_t max_body)
      : ex_(std::move(ex)), dial_(std::move(dial)), max_body_(max_body) {}
  ~Client();
  network::Task<Result<Response>> RoundTrip(Context ctx, Request request);
  // Ends the current connection; later requests dial again.
  void Close();

 private:
  network::Task<Result<SessionPtr>> Current(Context ctx);
  // Drops `session` (closing it) so that the next request dials again.
  network::Task<void> Forget(SessionPtr session);
  network::Executor ex_;
  DialFunc dial_;
  size_t max_body_;
  SessionPtr session_;
  bool dialing_ = false;
  Notifier dialed_;
};

// Serves every connection `endpoint` accepts with `handler` until it closes.
network::Task<void> Serve(EndpointPtr endpoint, Handler handler, size_t max_body = 1 << 20);

}  // namespace quorlane::quic::http3
