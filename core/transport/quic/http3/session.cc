/*
 * Runs HTTP/3 over a QUIC connection, as client or server, with nghttp3 doing the framing. Bytes
 * read from a stream go through Feed into nghttp3, whose callbacks fill that stream's Exchange;
 * output waits in nghttp3 until Kick wakes the WriteLoop that drains it into the streams. A plain
 * exchange gathers whole bodies, while a CONNECT may become a tunnel whose bytes pass through a
 * TunnelConn. These tasks share the maps of streams and exchanges and run on the connection's
 * executor, so RoundTrip and Connect move there first. Client dials again when its session has
 * died; Serve makes sessions for accepted connections.
 */
#include "core/transport/quic/http3/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/common/network/errors.h"
#include "core/transport/quic/on_executor.h"

namespace quorlane::quic::http3 {

namespace asio = boost::asio;
using network::Task;

namespace {
constexpr uint64_t kH3NoError = 0x100;
constexpr uint64_t kH3RequestCancelled = 0x10c;
constexpr uint64_t kH3ExcessiveLoad = 0x107;

Error H3Error(const char* op, int rv) { return Error::New(std::string(op) + ": " + nghttp3_strerror(rv)); }

// The view lasts only as long as the buffer's reference, so callbacks must copy out of it before
// they return.
std::string_view View(nghttp3_rcbuf* b) {
  auto v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// With no flags set nghttp3 copies both strings when the fields are submitted, so the views need
// to last only until that call. The casts are there because the struct's pointers are not const.
nghttp3_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP3_NV_FLAG_NONE};
}
}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

// One request stream: what was received, what is sent, who waits.
struct Session::Exchange {
  int64_t id = -1;
  Request request;
  Response response;
  std::string out_body;  // the body being sent
  // How much of out_body ReadBody has handed to nghttp3, which does not copy it; the string must
  // stay unchanged until it is written.
  size_t out_offset = 0;
  // On a client done means the response has ended or failed; on a server, that the request has, so
  // the answer may still be under way.
  bool headers_done = false, done = false;
  Error err;
  Notifier notify;
  TunnelPtr tunnel;  // a CONNECT served or opened as a tunnel
};

Session::Session(ConnectionPtr conn, bool server, Handler handler, size_t max_body)
    : conn_(std::move(conn)), server_(server), handler_(std::move(handler)), max_body_(max_body) {}

Session::~Session() {
  if (h3_) nghttp3_conn_del(h3_);
}

Result<std::shared_ptr<Session>> Session::Client(ConnectionPtr conn, size_t max_body) {
  std::shared_ptr<Session> s(new Session(std::move(conn), false, nullptr, max_body));
  // Init calls shared_from_this, so the session must already belong to a shared_ptr, which is why
  // this is not part of the constructor.
  if (Error err = s->Init()) return err;
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(ConnectionPtr conn, Handler handler, size_t max_body) {
  std::shared_ptr<Session> s(new Session(std::move(conn), true, std::move(handler), max_body));
  if (Error err = s->Init()) return err;
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(ConnectionPtr conn, ServerHooks hooks, size_t max_body) {
  std::shared_ptr<Session> s(new Session(std::move(conn), true, nullptr, max_body));
  s->hooks_ = std::move(hooks);
  if (Error err = s->Init()) return err;
  return s;
}

Error Session::Init() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = OnAckedData;
  cb.stream_close = OnStreamClose;
  cb.recv_data = OnRecvData;
  cb.deferred_consume = OnDeferredConsume;
  cb.begin_headers = OnBeginHeaders;
  cb.recv_header = OnRecvHeader;
  cb.end_headers = OnEndHeaders;
  cb.end_stream = OnEndStream;
  cb.reset_stream = OnResetStream;
  cb.stop_sending = OnStopSending;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  int rv = server_ ? nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this)
                   : nghttp3_conn_client_new(&h3_, &cb, &settings, nullptr, this);
  if (rv != 0) return H3Error("HTTP/3 session", rv);
  if (server_) nghttp3_conn_set_max_client_streams_bidi(h3_, conn_->config().max_streams_bidi);
  auto self = shared_from_this();
  // The session is a parameter, not a capture, because the coroutine frame keeps parameters while
  // the lambda object dies at once. Our own streams are opened before accepting any, and this same
  // task then becomes the write loop.
  Spawn([](std::shared_ptr<Session> s) -> Task<void> {
    if (Error err = co_await s->Open()) {
      s->Fail(err);
      co_return;
    }
    s->Spawn(s->AcceptLoop(false));
    if (s->server_) s->Spawn(s->AcceptLoop(true));
    co_await s->WriteLoop();
  }(self));
  return {};
}

// tasks_ belongs to the session, so the callback holds the session weakly; a strong pointer would
// make a cycle.
void Session::Spawn(Task<void> task) {
  tasks_.Spawn(conn_->GetExecutor(), std::move(task), [weak = weak_from_this()] {
    if (auto s = weak.lock()) s->Close();
  });
}

// Opens the three one-way streams each HTTP/3 side needs: control, QPACK encoder and QPACK
// decoder, bound in that order. They enter streams_ so that WriteLoop finds them by id, and the
// Kick sends what nghttp3 has queued for them, SETTINGS among it.
Task<Error> Session::Open() {
  Context ctx = Context::Background();
  StreamPtr ids[3];
  for (auto& s : ids) {
    auto st = co_await conn_->OpenUniStream(ctx);
    if (!st) co_return st.error();
    s = *st;
    streams_[s->ID()] = s;
  }
  if (int rv = nghttp3_conn_bind_control_stream(h3_, ids[0]->ID()); rv != 0) co_return H3Error("control stream", rv);
  if (int rv = nghttp3_conn_bind_qpack_streams(h3_, ids[1]->ID(), ids[2]->ID()); rv != 0)
    co_return H3Error("QPACK streams", rv);
  Kick();
  co_return Error{};
}

Task<void> Session::AcceptLoop(bool bidi) {
  auto self = shared_from_this();
  Context ctx = Context::Background();
  while (IsAlive()) {
    // One co_await per statement: GCC mishandles temporaries of a
    // co_await inside a conditional expression.
    Result<StreamPtr> s = Error::New("none");
    if (bidi)
      s = co_await conn_->AcceptStream(ctx);
    else
      s = co_await conn_->AcceptUniStream(ctx);
    if (!s) break;
    streams_[(*s)->ID()] = *s;
    // The exchange must exist before ReadLoop feeds any bytes, because the callbacks ignore ids
    // they cannot find.
    if (bidi) {
      auto ex = std::make_shared<Exchange>();
      ex->id = (*s)->ID();
      exchanges_[ex->id] = ex;
    }
    Spawn(ReadLoop(*s));
  }
}

// Carries one stream from QUIC to nghttp3 until its end, an error or a takeover. Only ids whose
// two low bits are zero, such as 0, 4 and 8, are offered to the taker: those are the two-way
// streams a client opens.
Task<void> Session::ReadLoop(StreamPtr stream) {
  auto self = shared_from_this();
  network::Buffer buf = network::Buffer::Get(network::kStreamBufferSize);
  // A client's request stream may be taken over: its first bytes are
  // gathered and offered before HTTP/3 sees any.
  bool offer = server_ && hooks_.taker && (stream->ID() & 0x3) == 0;
  std::vector<std::byte> first;
  for (;;) {
    auto n = co_await stream->Read(buf.FreeSpace());
    if (!IsAlive()) {
      FailTunnel(stream->ID(), err_ ? err_ : ErrClosed());
      break;
    }
    bool fin = !n && n.error().Is(ErrEOF());
    if (!n && !fin) {
      // A reset request stream fails its exchange; the session goes on.
      FailTunnel(stream->ID(), n.error());
      auto it = exchanges_.find(stream->ID());
      if (it != exchanges_.end() && !it->second->done) {
        it->second->err = n.error();
        it->second->done = true;
        it->second->notify.Notify();
      }
      break;
    }
    size_t len = n ? *n : 0;
    std::span<const std::byte> got = buf.FreeSpace().first(len);
    if (offer) {
      first.insert(first.end(), got.begin(), got.end());
      // At least two bytes are gathered before asking the taker, unless the stream ends sooner; a
      // single byte waits for the next read. If the taker declines, got covers all the gathered
      // bytes, so nghttp3 misses none.
      if (first.size() < 2 && !fin) continue;
      offer = false;
      if (hooks_.taker(stream, first)) {
        exchanges_.erase(stream->ID());
        streams_.erase(stream->ID());
        co_return;
      }
      got = first;
    }
    if (!Feed(stream->ID(), got, fin)) break;
    if (fin) break;
    // A tunnel's reader is behind: let QUIC's flow control hold the peer.
    auto it = exchanges_.find(stream->ID());
    if (it != exchanges_.end() && it->second->tunnel) {
      TunnelPtr tunnel = it->second->tunnel;
      while (IsAlive() && tunnel->Buffered() >= kTunnelReadBuffer && !tunnel->read_err_)
        co_await tunnel->WaitDrained();
    }
  }
}

// A negative result from nghttp3 is an error of the whole connection, so it fails the session.
// Kick follows success because input can give rise to output, such as QPACK acknowledgements.
bool Session::Feed(int64_t id, std::span<const std::byte> data, bool fin) {
  auto rv = nghttp3_conn_read_stream(h3_, id, reinterpret_cast<const uint8_t*>(data.data()), data.size(), fin ? 1 : 0);
  if (rv < 0) {
    Fail(H3Error("HTTP/3", static_cast<int>(rv)));
    return false;
  }
  Kick();
  return true;
}

// The flag remembers a wake-up that comes while WriteLoop is busy inside a stream write and not
// waiting on the notifier.
void Session::Kick() {
  write_pending_ = true;
  write_notify_.Notify();
}

// The only place that takes output from nghttp3, which lets it await between taking the vectors
// and advancing the offsets; a second taker would be given the same bytes.
Task<void> Session::WriteLoop() {
  auto self = shared_from_this();
  nghttp3_vec vec[16];
  while (IsAlive()) {
    if (!write_pending_) {
      co_await write_notify_.Wait();
      continue;
    }
    // Cleared before draining, so a Kick during the drain causes one more pass instead of being
    // lost.
    write_pending_ = false;
    for (;;) {
      int64_t sid = -1;
      int fin = 0;
      auto n = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, std::size(vec));
      if (n < 0) {
        Fail(H3Error("HTTP/3 write", static_cast<int>(n)));
        co_return;
      }
      if (sid < 0) break;
      auto it = streams_.find(sid);
      size_t total = 0;
      // total counts the bytes even when the stream is gone or its write fails. The offsets
      // advance by it in either case, since nghttp3 would otherwise offer the same bytes again and
      // this loop would not end.
      for (nghttp3_ssize i = 0; i < n; ++i) total += vec[i].len;
      if (it != streams_.end()) {
        StreamPtr s = it->second;
        for (nghttp3_ssize i = 0; i < n; ++i) {
          if (vec[i].len == 0) continue;
          if (Error err = co_await s->Write(std::as_bytes(std::span(vec[i].base, vec[i].len)))) break;
        }
        if (fin) (void)s->CloseWrite();
      }
      if (!h3_ || !IsAlive()) co_return;
      // The stream holds its own copy until acknowledged.
      (void)nghttp3_conn_add_write_offset(h3_, sid, total);
      (void)nghttp3_conn_add_ack_offset(h3_, sid, total);
    }
  }
}

// The first failure wins and later ones are ignored. Each unfinished exchange gets the error and
// its waiter is woken, so a round trip does not wait for an answer that cannot come; finished ones
// keep their result.
void Session::Fail(Error err) {
  if (failed_) return;
  failed_ = true;
  err_ = err;
  for (auto& [id, ex] : exchanges_) {
    if (!ex->done) {
      ex->err = err;
      ex->done = true;
    }
    if (ex->tunnel) ex->tunnel->Fail(err);
    ex->notify.Notify();
  }
  conn_->CloseWithError(kH3NoError + 1, "HTTP/3 error");  // H3_GENERAL_PROTOCOL_ERROR
}

void Session::FailTunnel(int64_t id, const Error& err) {
  auto it = exchanges_.find(id);
  if (it != exchanges_.end() && it->second->tunnel) it->second->tunnel->Fail(err);
}

// Does its work later on the connection's executor, with the session kept alive until then. After
// Fail the connection already has its closing code, so it is not closed again.
void Session::Close() {
  asio::post(conn_->GetExecutor(), [self = shared_from_this()] {
    if (!self->failed_) self->conn_->CloseWithError(kH3NoError);
    self->failed_ = true;
    for (auto& [id, ex] : self->exchanges_)
      if (ex->tunnel) ex->tunnel->Fail(ErrClosed());
    self->write_notify_.Notify();
  });
}

Task<Result<Response>> Session::RoundTrip(Context ctx, Request request) {
  return On(conn_->GetExecutor(), RoundTripHere(std::move(ctx), std::move(request)));
}

Task<Result<std::shared_ptr<Session::Exchange>>> Session::OpenExchange(const Context& ctx, Request request) {
  if (!IsAlive()) co_return err_ ? err_ : conn_->Err();
  auto st = co_await conn_->OpenStream(ctx);
  if (!st) co_return st.error();
  auto ex = std::make_shared<Exchange>();
  ex->id = (*st)->ID();
  ex->request = std::move(request);
  streams_[ex->id] = *st;
  exchanges_[ex->id] = ex;
  co_return ex;
}

Task<Result<Response>> Session::RoundTripHere(Context ctx, Request request) {
  auto self = shared_from_this();
  auto opened = co_await OpenExchange(ctx, std::move(request));
  if (!opened) co_return opened.error();
  std::shared_ptr<Exchange> ex = *opened;
  StreamPtr stream = streams_[ex->id];
  // ReadBody hands nghttp3 pointers into this string, so it is kept in the exchange that the
  // stream's user data points to.
  ex->out_body = ex->request.body;
  std::string content_length = std::to_string(ex->out_body.size());
  std::vector<nghttp3_nv> nva = {Nv(":method", ex->request.method), Nv(":scheme", ex->request.scheme),
                                 Nv(":authority", ex->request.authority), Nv(":path", ex->request.path)};
  for (const auto& [k, v] : ex->request.headers) nva.push_back(Nv(k, v));
  if (!ex->out_body.empty()) nva.push_back(Nv("content-length", content_length));
  nghttp3_data_reader reader{ReadBody};
  int rv = nghttp3_conn_submit_request(h3_, ex->id, nva.data(), nva.size(), ex->out_body.empty() ? nullptr : &reader,
                                       ex.get());
  if (rv != 0) co_return H3Error("submit request", rv);
  Spawn(ReadLoop(stream));
  Kick();
  // Woken by the callbacks, by ReadLoop or by Fail, so the state is tested again after each wait.
  // Giving up cancels both directions of the stream and forgets the exchange.
  while (!ex->done) {
    if (ctx.Done()) {
      stream->CancelWrite(kH3RequestCancelled);
      stream->CancelRead(kH3RequestCancelled);
      exchanges_.erase(ex->id);
      co_return ctx.Err();
    }
    co_await ex->notify.Wait(network::kNoDeadline, &ctx);
  }
  exchanges_.erase(ex->id);
  (void)stream->Close();
  if (ex->err) co_return ex->err;
  co_return std::move(ex->response);
}

// Called from within an nghttp3 callback. A hooks handler is a coroutine and runs as its own task,
// while the plain handler answers before this returns; with neither set the answer is 404.
void Session::Respond(Exchange& ex) {
  if (hooks_.handler) {
    auto it = exchanges_.find(ex.id);
    if (it != exchanges_.end()) Spawn(RespondLater(it->second));
    return;
  }
  Submit(ex, handler_ ? handler_(ex.request) : Response{404, {}, {}});
}

Task<void> Session::RespondLater(std::shared_ptr<Exchange> ex) {
  auto self = shared_from_this();
  // Out of the library's callback before anything else runs.
  co_await asio::post(conn_->GetExecutor(), asio::use_awaitable);
  Response r = co_await hooks_.handler(ex->request);
  // The stream may have gone meanwhile.
  auto it = exchanges_.find(ex->id);
  if (!IsAlive() || it == exchanges_.end() || it->second != ex) co_return;
  Submit(*ex, std::move(r));
}

void Session::Submit(Exchange& ex, Response r) {
  ex.response = std::move(r);
  ex.out_body = ex.response.body;
  std::string status = std::to_string(ex.response.status);
  std::string length = std::to_string(ex.out_body.size());
  // HTTP/3 field names are lower case; the length is the body's own.
  for (auto& [k, v] : ex.response.headers)
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Runs after the names are lowered, so Content-Length from a handler is caught too and the field
  // is sent once, with the real size.
  std::erase_if(ex.response.headers, [](const auto& h) { return h.first == "content-length"; });
  std::vector<nghttp3_nv> nva = {Nv(":status", status), Nv("content-length", length)};
  for (const auto& [k, v] : ex.response.headers) nva.push_back(Nv(k, v));
  nghttp3_data_reader reader{ReadBody};
  // nghttp3 copies the header block; the body is read from `ex` while it lives.
  (void)nghttp3_conn_submit_response(h3_, ex.id, nva.data(), nva.size(), ex.out_body.empty() ? nullptr : &reader);
  // ReadBody finds the exchange through this pointer; it must be set before WriteLoop next asks
  // for the body, and no await stands between.
  nghttp3_conn_set_stream_user_data(h3_, ex.id, &ex);
  Kick();
}

// ------------------------------------------------------------ tunnels

Task<void> Session::ServeTunnel(std::shared_ptr<Exchange> ex) {
  auto self = shared_from_this();
  // Out of the library's callback before the handler runs.
  co_await asio::post(conn_->GetExecutor(), asio::use_awaitable);
  TunnelPtr tunnel = ex->tunnel;
  co_await hooks_.tunnel(ex->request, tunnel);
  // A handler that returns without closing its tunnel ends it.
  tunnel->EndOnExecutor(false);
}

// With open, the reader keeps the stream going after the fields and the tunnel's bytes follow;
// without it the response ends there, as for a refusal.
Error Session::RespondTunnel(int64_t id, int status, const Headers& headers, bool open) {
  if (!IsAlive()) return err_ ? err_ : ErrClosed();
  std::string code = std::to_string(status);
  std::vector<nghttp3_nv> nva = {Nv(":status", code)};
  for (const auto& [k, v] : headers) nva.push_back(Nv(k, v));
  nghttp3_data_reader reader{ReadBody};
  int rv = nghttp3_conn_submit_response(h3_, id, nva.data(), nva.size(), open ? &reader : nullptr);
  if (rv != 0) return H3Error("submit response", rv);
  Kick();
  return {};
}

// nghttp3 stops asking for a stream whose reader had nothing to give; this makes it ask again, and
// the Kick wakes the write loop to do so.
void Session::ResumeTunnel(int64_t id) {
  if (!IsAlive()) return;
  (void)nghttp3_conn_resume_stream(h3_, id);
  Kick();
}

// Stops reading in any case, and with reset cancels writing as well; without reset what the tunnel
// has still to send may go out.
void Session::ShutdownTunnel(int64_t id, bool reset) {
  if (!IsAlive()) return;
  (void)nghttp3_conn_shutdown_stream_read(h3_, id);
  auto st = streams_.find(id);
  if (st == streams_.end()) return;
  st->second->CancelRead(kH3NoError);
  if (reset) st->second->CancelWrite(kH3RequestCancelled);
}

Task<Result<Connected>> Session::Connect(Context ctx, Request request) {
  return On(conn_->GetExecutor(), ConnectHere(std::move(ctx), std::move(request)));
}

Task<Result<Connected>> Session::ConnectHere(Context ctx, Request request) {
  auto self = shared_from_this();
  auto opened = co_await OpenExchange(ctx, std::move(request));
  if (!opened) co_return opened.error();
  std::shared_ptr<Exchange> ex = *opened;
  StreamPtr stream = streams_[ex->id];
  // Set before the submit, because ReadBody chooses between tunnel and stored body by this
  // pointer.
  ex->tunnel = std::make_shared<TunnelConn>(self, ex->id, conn_->LocalAddr(), conn_->RemoteAddr());
  std::vector<nghttp3_nv> nva = {Nv(":method", "CONNECT"), Nv(":authority", ex->request.authority)};
  for (const auto& [k, v] : ex->request.headers) nva.push_back(Nv(k, v));
  nghttp3_data_reader reader{ReadBody};
  int rv = nghttp3_conn_submit_request(h3_, ex->id, nva.data(), nva.size(), &reader, ex.get());
  if (rv != 0) co_return H3Error("submit request", rv);
  Spawn(ReadLoop(stream));
  Kick();
  while (!ex->headers_done && !ex->done && !ex->tunnel->read_err_) {
    if (ctx.Done()) {
      stream->CancelWrite(kH3RequestCancelled);
      stream->CancelRead(kH3RequestCancelled);
      co_return ctx.Err();
    }
    co_await ex->notify.Wait(network::kNoDeadline, &ctx);
  }
  if (!ex->headers_done) co_return ex->err ? ex->err : Error::New("HTTP/3 stream closed before a response");
  Connected out;
  out.response = ex->response;
  // Just status 200 opens the tunnel; with another the caller gets the response without a tunnel.
  if (out.response.status == 200) out.tunnel = ex->tunnel;
  else ex->tunnel->EndOnExecutor(true);
  co_return out;
}

// ------------------------------------------------------------ callbacks

nghttp3_ssize Session::ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void*,
                                void* stream_user) {
  auto* ex = static_cast<Exchange*>(stream_user);
  if (ex && ex->tunnel) return ex->tunnel->Produce(vec, veccnt, flags);
  if (!ex || veccnt == 0) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  // Hands over all that is left as one vector and flags the end at once: a body of 500 bytes gives
  // one vector of 500, moves out_offset to 500, and a further call would give none.
  size_t left = ex->out_body.size() - ex->out_offset;
  vec[0].base = reinterpret_cast<uint8_t*>(ex->out_body.data() + ex->out_offset);
  vec[0].len = left;
  ex->out_offset = ex->out_body.size();
  *flags |= NGHTTP3_DATA_FLAG_EOF;
  return left ? 1 : 0;
}

int Session::OnAckedData(nghttp3_conn*, int64_t, uint64_t len, void*, void* stream_user) {
  auto* ex = static_cast<Exchange*>(stream_user);
  // WriteLoop reports bytes as acknowledged as soon as it has written them to the stream, so this
  // tells the tunnel what has left nghttp3, not what the peer has received.
  if (ex && ex->tunnel) ex->tunnel->Written(len);
  return 0;
}

int Session::OnStreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* s = static_cast<Session*>(user);
  auto it = s->exchanges_.find(id);
  if (it != s->exchanges_.end() && it->second->tunnel) {
    it->second->tunnel->Fail(code == kH3NoError ? ErrEOF() : network::ErrConnReset());
    it->second->done = true;
    it->second->notify.Notify();
    s->exchanges_.erase(it);
    s->streams_.erase(id);
    return 0;
  }
  if (it != s->exchanges_.end()) {
    auto& ex = *it->second;
    if (!ex.done) {
      ex.err = code == kH3NoError ? Error{} : Error::New("HTTP/3 stream closed with code " + std::to_string(code));
      if (!ex.err && !ex.headers_done) ex.err = Error::New("HTTP/3 stream closed before a response");
      ex.done = true;
      ex.notify.Notify();
    }
    // A client's exchange is left for RoundTripHere, which erases it once its wait is over.
    if (s->server_) s->exchanges_.erase(it);
  }
  s->streams_.erase(id);
  return 0;
}

int Session::OnRecvData(nghttp3_conn* h3, int64_t id, const uint8_t* data, size_t len, void* user, void*) {
  auto* s = static_cast<Session*>(user);
  auto it = s->exchanges_.find(id);
  if (it == s->exchanges_.end()) return 0;
  auto& ex = *it->second;
  if (ex.tunnel) {
    ex.tunnel->Deliver({reinterpret_cast<const std::byte*>(data), len});
    return 0;
  }
  // The test below counts the bytes about to be added: with a bound of 10 and 8 held, 3 more make
  // 11 and are refused, while 2 fit.
  std::string& body = s->server_ ? ex.request.body : ex.response.body;
  // A peer's size never drives our memory: a body past the bound ends
  // the stream.
  if (body.size() + len > s->max_body_) {
    if (!ex.done) {
      ex.err = Error::New("HTTP/3 body larger than " + std::to_string(s->max_body_) + " bytes");
      ex.done = true;
      ex.notify.Notify();
    }
    (void)nghttp3_conn_shutdown_stream_read(h3, id);
    auto st = s->streams_.find(id);
    if (st != s->streams_.end()) {
      st->second->CancelRead(kH3ExcessiveLoad);
      st->second->CancelWrite(kH3ExcessiveLoad);
    }
    return 0;
  }
  body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int Session::OnDeferredConsume(nghttp3_conn*, int64_t, size_t, void*, void*) { return 0; }

int Session::OnBeginHeaders(nghttp3_conn*, int64_t, void*, void*) { return 0; }

int Session::OnRecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                          void* user, void*) {
  auto* s = static_cast<Session*>(user);
  auto it = s->exchanges_.find(id);
  if (it == s->exchanges_.end()) return 0;
  auto& ex = *it->second;
  std::string_view n = View(name), v = View(value);
  if (s->server_) {
    if (n == ":method")
      ex.request.method = v;
    else if (n == ":scheme")
      ex.request.scheme = v;
    else if (n == ":authority")
      ex.request.authority = v;
    else if (n == ":path")
      ex.request.path = v;
    else
      ex.request.headers.emplace_back(n, v);
  } else if (n == ":status") {
    int code = 0;
    // 204 grows as 2, 20, 204. A non-digit takes the number far below zero, so 2x0 does not pass
    // for 200.
    for (char c : v) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000000;
    ex.response.status = code;
  } else {
    ex.response.headers.emplace_back(n, v);
  }
  return 0;
}

int Session::OnEndHeaders(nghttp3_conn*, int64_t id, int, void* user, void*) {
  auto* s = static_cast<Session*>(user);
  auto it = s->exchanges_.find(id);
  if (it == s->exchanges_.end()) return 0;
  auto& ex = it->second;
  ex->headers_done = true;
  if (!s->server_) {
    // Only a tunnel's opener waits for the fields alone; a plain round trip waits for done.
    if (ex->tunnel) ex->notify.Notify();
    return 0;
  }
  // Acts at the end of the fields because a CONNECT stream stays open, and its end may come only
  // when the tunnel is over.
  if (s->hooks_.tunnel && ex->request.method == "CONNECT" && !ex->tunnel) {
    ex->tunnel = std::make_shared<TunnelConn>(s->shared_from_this(), id, s->conn_->LocalAddr(),
                                              s->conn_->RemoteAddr());
    // The answer reads its body from the exchange while it lives.
    nghttp3_conn_set_stream_user_data(s->h3_, id, ex.get());
    s->Spawn(s->ServeTunnel(ex));
  }
  return 0;
}

int Session::OnEndStream(nghttp3_conn*, int64_t id, void* user, void*) {
  auto* s = static_cast<Session*>(user);
  auto it = s->exchanges_.find(id);
  if (it == s->exchanges_.end()) return 0;
  auto& ex = *it->second;
  if (ex.tunnel) {
    ex.tunnel->EndReads(ErrEOF());
    return 0;
  }
  if (s->server_) {
    // An exchange already done has failed, for instance by too large a body, and gets no answer.
    if (!ex.done) {
      ex.done = true;
      s->Respond(ex);
    }
    return 0;
  }
  if (!ex.done) {
    ex.done = true;
    ex.notify.Notify();
  }
  return 0;
}

int Session::OnResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  auto* s = static_cast<Session*>(user);
  auto it = s->exchanges_.find(id);
  if (it != s->exchanges_.end() && it->second->tunnel) it->second->tunnel->Fail(network::ErrConnReset());
  if (it != s->exchanges_.end() && !it->second->done) {
    it->second->err = Error::New("HTTP/3 stream reset with code " + std::to_string(code));
    it->second->done = true;
    it->second->notify.Notify();
  }
  return 0;
}

int Session::OnStopSending(nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; }

// ------------------------------------------------------------ client

Client::~Client() { Close(); }

void Client::Close() {
  // The handler holds the session and not the client, because the destructor calls this and the
  // client may be gone when it runs.
  asio::post(ex_, [s = session_] {
    if (s) s->Close();
  });
}

// RoundTrip runs this on ex_. While a dial is under way other callers wait for it instead of
// starting their own, and then look again, because the dial may have failed.
Task<Result<SessionPtr>> Client::Current(Context ctx) {
  for (;;) {
    if (session_ && session_->IsAlive()) co_return session_;
    if (!dialing_) break;
    co_await dialed_.Wait(network::kNoDeadline, &ctx);
    if (ctx.Done()) co_return ctx.Err();
  }
  dialing_ = true;
  auto conn = co_await dial_(ctx);
  dialing_ = false;
  dialed_.Notify();
  if (!conn) co_return conn.error();
  // The session is made on the connection's executor, since Init starts tasks there that use its
  // state at once.
  auto session = co_await On(
      (*conn)->GetExecutor(), [](ConnectionPtr c, size_t max) -> Task<Result<SessionPtr>> {
        co_return Session::Client(std::move(c), max);
      }(*conn, max_body_));
  if (!session) co_return session.error();
  session_ = *session;
  co_return session_;
}

Task<Result<Response>> Client::RoundTrip(Context ctx, Request request) {
  auto session = co_await On(ex_, Current(ctx));
  if (!session) co_return session.error();
  // Copies are passed so that ctx and request are still whole for a second try.
  auto response = co_await (*session)->RoundTrip(ctx, request);
  if (response || !response.error().Is(ErrEarlyDataRejected())) co_return response;
  // The server refused the connection's 0-RTT, so it never saw the
  // request: it goes once more on a new connection.
  co_await On(ex_, Forget(*session));
  session = co_await On(ex_, Current(ctx));
  if (!session) co_return session.error();
  co_return co_await (*session)->RoundTrip(std::move(ctx), std::move(request));
}

Task<void> Client::Forget(SessionPtr session) {
  if (session_ == session) session_.reset();
  session->Close();
  co_return;
}

Task<void> Serve(EndpointPtr endpoint, Handler handler, size_t max_body) {
  std::vector<SessionPtr> sessions;
  for (;;) {
    auto conn = co_await endpoint->Accept(Context::Background());
    if (!conn) break;
    // Dead sessions are dropped at each new connection, so the list does not grow with all the
    // connections ever accepted.
    std::erase_if(sessions, [](const SessionPtr& s) { return !s->IsAlive(); });
    auto session = co_await On((*conn)->GetExecutor(),
                               [](ConnectionPtr c, Handler h, size_t max) -> Task<Result<SessionPtr>> {
                                 co_return Session::Server(std::move(c), std::move(h), max);
                               }(*conn, handler, max_body));
    if (session) sessions.push_back(*session);
  }
  for (auto& s : sessions) s->Close();
}

}  // namespace quorlane::quic::http3
