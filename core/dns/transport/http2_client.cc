/*
 * Runs many requests at once over shared HTTP/2 connections, with nghttp2 doing the protocol work
 * in memory. HTTP2Client leases a connection from its pool and runs Request on that connection's
 * executor. Request queues a stream and waits on its signal; Flush moves the session's output to
 * the TLS connection, and ReadLoop feeds input back, whose callbacks fill the stream and set the
 * signal. A request that a reused connection did not take up is tried once more.
 */
#include "core/dns/transport/http2_client.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <map>

#include "core/common/network/idle.h"
#include "core/common/network/task_group.h"
#include "core/dns/transport/run_on.h"
#include "core/option/duration.h"

namespace quorlane::dns {

// One HTTP/2 connection. The session and the stream table are used only on
// the connection's executor; the flags that the pool reads from any thread
// are atomic.
class HTTP2Conn : public std::enable_shared_from_this<HTTP2Conn> {
 public:
  HTTP2Conn(tls::TLSConnPtr conn, const HTTP2ClientOptions& options) : conn_(std::move(conn)), options_(options) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    // The callbacks get a raw `this`, which stays valid because the destructor deletes the
    // session.
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // The server may open no streams towards us.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.receive_window}};
    // This only queues the settings; the first Flush sends them. The count leaves out the window
    // entry when no receive window is configured.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, options_.receive_window > 0 ? 2 : 1);
    if (options_.receive_window > 0)
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, int32_t(options_.receive_window));
  }
  ~HTTP2Conn() { nghttp2_session_del(session_); }

  // Sends the preface and starts the reader, on the connection's executor.
  void Start() {
    // Needs an owning shared_ptr, so it cannot be called from the constructor. The reader's
    // reference keeps the connection object alive until the loop ends.
    auto self = shared_from_this();
    network::SpawnConnectionTask(conn_->GetExecutor(), ReadLoop(self));
  }
  // After a GOAWAY the connection counts as not alive for new requests, though its open streams
  // may still finish.
  bool Alive() const { return !dead_.load() && !going_away_.load(); }
  int Active() const { return active_.load(); }
  void Close() { (void)conn_->Close(); }
  network::Executor GetExecutor() const { return conn_->GetExecutor(); }

  struct Outcome {
    Result<HTTPResponse> response = Error::New("no response");
    bool unprocessed = false;  // the server never took the request up
  };
  // Runs on the connection's executor.
  network::Task<Outcome> Request(Context ctx, const HTTPRequest& request);

 private:
  // The state of one request, shared by the waiting Request and the stream table. Either may let
  // go first: a cancelled Request returns while the table keeps the stream until the session
  // closes it.
  struct Stream {
    // A copy, because the session may still read it after a cancelled caller's request is gone.
    Message request_body;
    size_t sent = 0;
    HTTPResponse response;
    // Set once a final status has arrived; interim ones do not count.
    bool headers = false;
    Error err;
    bool refused = false;
    bool stalled = false;  // failed by the idle limit: not to be sent again
    Signal done;
    std::shared_ptr<network::IdleTimer> idle;  // with an idle limit
    void Touch() {
      if (idle) idle->Touch();
    }
  };

  static HTTP2Conn& Self(void* user_data) { return *static_cast<HTTP2Conn*>(user_data); }
  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    HTTP2Conn& self = Self(user_data);
    Stream* stream = self.Find(frame->hd.stream_id);
    // A late header for a stream already gone is ignored; an error return would disturb the
    // session that other requests share.
    if (!stream) return 0;
    stream->Touch();
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');  // the library checked it is three digits
      // Interim responses come before the final one.
      if (status >= 200) {
        // With a 103 before a 200, `headers` is still false during the 103, so the interim fields
        // are not kept. A stream that ends after the 103 alone counts as having no response.
        stream->response.status = status;
        stream->headers = true;
      }
    } else if (self.options_.keep_headers && stream->headers && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      // The library gives names in lower case and refuses upper case ones.
      stream->response.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user_data) {
    HTTP2Conn& self = Self(user_data);
    Stream* stream = self.Find(id);
    if (!stream || stream->err) return 0;
    stream->Touch();
    // The held body never exceeds `max_body`, so the subtraction cannot wrap: with a limit of 100
    // and 90 held, 11 more bytes are refused whole.
    if (len > self.options_.max_body - stream->response.body.size()) {
      stream->err = ErrBodyTooLarge();
      // The reset is only queued here. ReadLoop flushes it after this input, and the stream's
      // close then wakes the waiter.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    stream->response.body.insert(stream->response.body.end(), data, data + len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    HTTP2Conn& self = Self(user_data);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    // Taken out of the table before the erase, so the stream survives until its signal is set.
    std::shared_ptr<Stream> stream = std::move(it->second);
    self.streams_.erase(it);
    --self.active_;
    // An error recorded earlier wins; otherwise the client's own cancel would hide the reason for
    // it, such as a body that was too large.
    if (error_code != NGHTTP2_NO_ERROR && !stream->err) {
      stream->refused = error_code == NGHTTP2_REFUSED_STREAM;
      stream->err = Error::New(std::string("stream error: ") + nghttp2_http2_strerror(error_code));
    } else if (!stream->err && !stream->headers) {
      stream->err = Error::New("stream ended without a response");
    }
    stream->done.Set();
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only new requests are turned away; the reader carries on so that streams the server accepted
    // can complete.
    if (frame->hd.type == NGHTTP2_GOAWAY) Self(user_data).going_away_ = true;
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    // Each call continues at `sent`. A 100-byte body with room for 60 goes out as 60 and then 40,
    // and the second call sets the end flag. An empty POST body sets it at once with n = 0.
    const size_t n = std::min(length, stream->request_body.size() - stream->sent);
    std::memcpy(buf, stream->request_body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
  }

  // Fails the stream once nothing arrived for it for the idle time, and
  // resets it so that the server stops sending.
  void StartIdleTimer(int32_t id, const std::shared_ptr<Stream>& stream) {
    // The stream owns the timer, so a strong reference to the stream would form a cycle, and one
    // to the connection would keep it alive just for the timer.
    std::weak_ptr<HTTP2Conn> weak_self = weak_from_this();
    std::weak_ptr<Stream> weak_stream = stream;
    const auto idle = options_.idle;
    stream->idle = network::IdleTimer::Start(conn_->GetExecutor(), network::SystemClock(), idle,
                                             [weak_self, weak_stream, id, idle] {
                                               auto self = weak_self.lock();
                                               auto timed_out = weak_stream.lock();
                                               if (!self || !timed_out || timed_out->done.IsSet()) return;
                                               // Marks the failure as final: without it, a stream
                                               // with no status yet would look unprocessed and be
                                               // sent again.
                                               timed_out->stalled = true;
                                               if (!timed_out->err)
                                                 timed_out->err = Error::Annotated(
                                                     "nothing received for " + option::FormatDuration(idle),
                                                     ErrTimeout());
                                               // The session may have closed the stream or the
                                               // connection may have failed by now, so a reset is
                                               // queued only for a stream still in the table.
                                               if (!self->dead_ && self->Find(id)) {
                                                 nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id,
                                                                           NGHTTP2_CANCEL);
                                                 self->SpawnFlush();
                                               }
                                               // The waiter wakes without waiting for the reset to
                                               // be written. OnStreamClose later clears the table
                                               // entry and the active count.
                                               timed_out->done.Set();
                                             });
  }

  // Ends the connection: every open stream fails with `err`.
  void Fail(const Error& err) {
    // The reader and the writer can both run into the same broken connection; the exchange lets
    // only the first of them do the teardown.
    if (dead_.exchange(true)) return;
    (void)conn_->Close();
    // The table is emptied before any waiter is signalled, so a resumed request finds no entry to
    // reset.
    auto streams = std::move(streams_);
    streams_.clear();
    active_ = 0;
    for (auto& [id, stream] : streams) {
      if (!stream->err) stream->err = err;
      stream->done.Set();
    }
  }

  void SpawnFlush() {
    // A running Flush loops until the session has nothing left, so it also picks up output queued
    // while it was waiting on a write.
    if (writing_ || dead_) return;
    network::SpawnConnectionTask(conn_->GetExecutor(), Flush(shared_from_this()));
  }

  // Writes what the session has to send, gathered into few TLS records.
  static network::Task<void> Flush(std::shared_ptr<HTTP2Conn> self) {
    // Two spawns may both see `writing_` false before either task starts; the second one to run
    // leaves here, which keeps a single writer on the connection.
    if (self->writing_) co_return;
    self->writing_ = true;
    while (!self->dead_) {
      self->out_.clear();
      // A soft limit: with 16,000 bytes gathered, a piece of 1,009 is still added and 17,009 go
      // out. Pieces are copied because nghttp2's pointer holds only until the next send call.
      while (self->out_.size() < 16384) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->writing_ = false;
          self->Fail(Error::New(std::string("http2: ") + nghttp2_strerror(int(n))));
          co_return;
        }
        if (n == 0) break;
        self->out_.insert(self->out_.end(), data, data + n);
      }
      if (self->out_.empty()) break;
      if (Error err = co_await self->conn_->Write(std::as_bytes(std::span(self->out_)))) {
        self->writing_ = false;
        self->Fail(err);
        co_return;
      }
    }
    self->writing_ = false;
  }

  static network::Task<void> ReadLoop(std::shared_ptr<HTTP2Conn> self) {
    // The preface and settings must go out before the first read, as the server may say nothing
    // until it has them.
    self->SpawnFlush();
    network::Buffer buffer = network::Buffer::Get(16384);
    while (!self->dead_) {
      // The buffer is never advanced, so each read reuses the same space; the session has consumed
      // the bytes before the next read.
      auto space = buffer.FreeSpace();
      auto n = co_await self->conn_->Read(space);
      if (!n) {
        self->Fail(n.error());
        break;
      }
      // A failed write or Fail from elsewhere may have ended the connection while this read was
      // waiting.
      if (self->dead_) break;
      ssize_t used = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(space.data()), *n);
      if (used < 0) {
        self->Fail(Error::New(std::string("http2: ") + nghttp2_strerror(int(used))));
        break;
      }
      // The session wants neither direction once it is finished, for example after a GOAWAY when
      // no streams remain.
      if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
        self->Fail(ErrConnClosed());
        break;
      }
      // Input can queue output of its own, such as settings acknowledgements, ping replies and
      // window updates.
      self->SpawnFlush();
    }
  }

  tls::TLSConnPtr conn_;
  const HTTP2ClientOptions options_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<uint8_t> out_;
  bool writing_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<bool> going_away_{false};
  std::atomic<int> active_{0};
};

network::Task<HTTP2Conn::Outcome> HTTP2Conn::Request(Context ctx, const HTTPRequest& request) {
  Outcome out;
  // Checked again on the connection's executor, since the state may have changed after the pool
  // handed the connection out. Nothing has been sent, so another connection may take the request.
  if (dead_ || going_away_) {
    out.response = ErrConnClosed();
    out.unprocessed = true;
    co_return out;
  }
  auto stream = std::make_shared<Stream>();
  stream->request_body.assign(request.body.begin(), request.body.end());
  const std::string length = std::to_string(request.body.size());
  std::vector<std::string> lower;
  lower.reserve(request.headers.size());
  for (const auto& header : request.headers) {
    std::string name = header.first;
    // HTTP/2 field names must be lower case. The lowered strings live in their own vector because
    // the name-value entries only point at them until nghttp2 copies them on submission.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    lower.push_back(std::move(name));
  }
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", request.method);
  add(":scheme", "https");
  add(":authority", request.authority);
  add(":path", request.target);
  for (size_t i = 0; i < lower.size(); ++i) add(lower[i], request.headers[i].second);
  const bool has_body = !request.body.empty() || request.method == "POST";
  if (has_body) add("content-length", length);
  nghttp2_data_provider body;
  // A raw pointer, kept valid by the table entry, which lasts until the session closes the stream.
  body.source.ptr = stream.get();
  body.read_callback = ReadBody;
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &body : nullptr, nullptr);
  if (id < 0) {
    // The connection has used up its stream IDs, so it is retired for new requests while the open
    // ones continue.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) going_away_ = true;
    out.response = Error::New(std::string("http2: ") + nghttp2_strerror(id));
    out.unprocessed = true;
    co_return out;
  }
  // Submitting only queues the request, and nothing suspends in between, so the entry exists
  // before a callback can look for it.
  streams_[id] = stream;
  ++active_;
  if (options_.idle > std::chrono::nanoseconds::zero()) StartIdleTimer(id, stream);
  SpawnFlush();
  const bool done = co_await stream->done.Wait(ctx);
  if (stream->idle) stream->idle->Stop();
  if (!done) {
    // The entry stays in the table after the reset is queued; OnStreamClose removes it and lowers
    // `active_` once the reset has gone out.
    if (!dead_ && Find(id)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      SpawnFlush();
    }
    out.response = ctx.Err();
    co_return out;
  }
  if (stream->err) {
    out.response = stream->err;
    // A connection lost before any final status gives true, and so does a refused stream. A body
    // that grew too large after its status gives false, as does an idle timeout.
    out.unprocessed = !stream->stalled && (stream->refused || !stream->headers);
    co_return out;
  }
  stream->response.status_text = StatusText(stream->response.status);
  out.response = std::move(stream->response);
  co_return out;
}

HTTP2Client::HTTP2Client(TLSDialFunc dial, HTTP2ClientOptions options)
    : dial_(std::move(dial)),
      options_(options),
      pool_({ConnPoolMode::kShared, 0, [](const ConnPtr& c) { return c && c->Alive(); },
             [](const ConnPtr& c, const Error&) {
               if (c) c->Close();
             }}) {}

HTTP2Client::~HTTP2Client() { (void)pool_.Close(); }

network::Task<Result<HTTP2Client::ConnPtr>> HTTP2Client::Dial(Context ctx) {
  auto tls = co_await dial_(std::move(ctx));
  if (!tls) co_return tls.error();
  auto conn = std::make_shared<HTTP2Conn>(std::move(*tls), options_);
  // Started only once the shared_ptr exists, which Start needs for the reader's reference.
  conn->Start();
  {
    std::lock_guard lock(mu_);
    last_ = conn;
  }
  co_return conn;
}

void HTTP2Client::CloseIdleConnections() {
  ConnPtr conn;
  {
    std::lock_guard lock(mu_);
    conn = last_.lock();
  }
  // A connection with open streams is left alone, so requests in progress are not cut off.
  if (conn && conn->Active() == 0) pool_.Invalidate(conn, ErrConnClosed());
}

network::Task<Result<HTTPResponse>> HTTP2Client::RoundTrip(Context ctx, const HTTPRequest& request) {
  for (int attempt = 0;; ++attempt) {
    ConnPool<ConnPtr>::DialFunc dial = [client = this](Context dial_ctx) { return client->Dial(std::move(dial_ctx)); };
    auto lease = co_await pool_.Acquire(ctx, dial);
    if (!lease) co_return lease.error();
    // Held for the whole pass, because Request runs on a raw `this` and the pool may drop its own
    // reference meanwhile.
    ConnPtr conn = lease->conn;
    const bool reused = !lease->first;
    auto task = conn->Request(ctx, request);
    network::Executor executor = conn->GetExecutor();
    HTTP2Conn::Outcome outcome = co_await RunOn(std::move(executor), std::move(task));
    if (outcome.response) co_return std::move(*outcome.response);
    // A dead or departing connection leaves the pool, so the next Acquire does not return it. One
    // that merely refused a stream stays for others to use.
    if (!conn->Alive()) pool_.Invalidate(conn, outcome.response.error());
    if (Error err = ctx.Err()) co_return err;
    // A shared connection has many users: whether it was new for this
    // request is what its first-user flag says.
    if (!outcome.unprocessed || !reused || attempt > 0) co_return outcome.response.error();
  }
}

}  // namespace quorlane::dns
