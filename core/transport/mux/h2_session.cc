/*
 * Carries the multiplexed streams over HTTP/2, each as one request whose body and response body
 * are the two directions. nghttp2 keeps the protocol state but does no I/O: ReadLoop feeds it
 * received bytes, and WriteLoop collects the bytes it wants sent. Its callbacks run inside those
 * calls, with `mu` already held, so they must not lock it. ReadData pulls payload from a stream,
 * and returns "deferred" when there is none until MarkDirty resumes it. A running session is
 * touched only under `mu`, because nghttp2 does no locking itself.
 */
#include "core/transport/mux/h2_session.h"

#include "core/transport/mux/session_base.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/common/network/task_group.h"
#include "core/common/network/tcp_conn.h"

namespace quorlane::mux {

namespace {

// All streams draw on this one window, so bytes that are never given back would in time stall
// every stream.
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr size_t kBatch = 256 * 1024;
// Both ends are ours: DATA frames as large as a frame we send elsewhere.
constexpr uint32_t kMaxFrameSize = kMaxFrame;

// nghttp2 keeps the pointers instead of copying, so both strings must live until the headers are
// sent. Callers pass literals or strings inside `exchange_`, which the session holds.
nghttp2_nv Header(const char* name, const char* value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)), reinterpret_cast<uint8_t*>(const_cast<char*>(value)),
          std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}
// A field whose value nghttp2 copies (it outlives the caller's string).
nghttp2_nv CopiedHeader(const char* name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.c_str())), std::strlen(name), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME};
}

class H2Session final : public SessionBase, public std::enable_shared_from_this<H2Session> {
 public:
  // A null exchange is replaced by the shared default, so later code reads `exchange_` without a
  // test.
  H2Session(network::ConnPtr conn, bool client, KeepAlive keep_alive, std::shared_ptr<const H2Exchange> exchange)
      : conn_(std::move(conn)),
        client_(client),
        keep_alive_(keep_alive),
        exchange_(exchange ? std::move(exchange) : DefaultExchange()) {
    executor = conn_->GetExecutor();
    // Streams are interactive: a request and a short reply must not wait
    // for a delayed acknowledgement.
    network::SetNoDelay(conn_.get());
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, &DataLength);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window is given back only through the consume calls, so a stream whose reader is slow holds
    // its peer back instead of piling up data.
    nghttp2_option_set_no_auto_window_update(option, 1);
    if (client)
      nghttp2_session_client_new2(&session_, callbacks, this, option);
    else
      nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, uint32_t(kMaxStreams)},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kWindow)},
                                         {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 3);
    // Stream id 0 means the connection. The SETTINGS value covers single streams only, and the
    // connection would otherwise keep HTTP/2's default of 65535 bytes.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    // WriteLoop tests the size before it adds a chunk, so a batch may run past kBatch by one
    // chunk.
    batch_.reserve(kBatch + 16 * 1024 + 64);
  }
  ~H2Session() override { nghttp2_session_del(session_); }

  void Start() override {
    // The loops hold the session and end when its connection closes.
    auto hold = [](std::shared_ptr<H2Session>, network::Task<void> loop) -> network::Task<void> {
      co_await std::move(loop);
    };
    auto self = shared_from_this();
    network::SpawnConnectionTask(executor, hold(self, self->ReadLoop()));
    network::SpawnConnectionTask(executor, hold(self, self->WriteLoop()));
    StartKeepAlive(self, keep_alive_);
  }

  // An HTTP/2 PING, which the peer acknowledges.
  void PingLocked() override {
    if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0) writer_waiter_.Wake();
  }
  void ExpireLocked(Error err) override { CloseLocked(std::move(err)); }

  // The request is only queued here. `head` is kept in the stream, cut to the space there, and
  // ReadData sends it ahead of any written data.
  Result<StreamPtr> Open(std::span<const std::byte> head) override {
    std::lock_guard lock(mu);
    if (closed_) return ClosedError();
    if (!CanOpenLocked()) return Error::New("multiplex session is full");
    const std::string& authority = PickAuthority();
    std::vector<nghttp2_nv> request = {Header(":method", exchange_->method.c_str()), Header(":scheme", "https"),
                                       Header(":path", exchange_->path.c_str()),
                                       Header(":authority", authority.c_str())};
    for (const auto& [name, value] : exchange_->request_headers) request.push_back(Header(name.c_str(), value.c_str()));
    nghttp2_data_provider provider{};
    provider.read_callback = &ReadData;
    // nghttp2 copies the field array, so the local vector may go, but not the strings behind it.
    // The id is assigned at once, and a negative one is an error code.
    int32_t id = nghttp2_submit_request(session_, nullptr, request.data(), request.size(), &provider, nullptr);
    if (id < 0) return Error::New(std::string("h2mux: ") + nghttp2_strerror(id));
    auto stream = std::make_shared<Stream>(shared_from_this(), static_cast<uint32_t>(id));
    auto& st = stream->send;
    head = head.first(std::min(head.size(), st.head.size()));
    // An empty head's data may be null, which memcpy must not be given.
    if (!head.empty()) std::memcpy(st.head.data(), head.data(), head.size());
    st.head_length = head.size();
    // nghttp2 holds a bare pointer, and the entry in `streams_` keeps the stream alive behind it.
    // The lock keeps callbacks from running before both are set.
    nghttp2_session_set_stream_user_data(session_, id, stream.get());
    streams_.emplace(stream->Id(), stream);
    writer_waiter_.Wake();
    return stream;
  }

  void Close() override {
    std::lock_guard lock(mu);
    CloseLocked(ErrClosed());
  }

  // A deferred stream is not asked for data again until it is resumed. Resuming one that is not
  // deferred returns an error, which is ignored.
  void MarkDirty(Stream& stream) override {
    if (closed_) return;
    nghttp2_session_resume_data(session_, static_cast<int32_t>(stream.Id()));
    writer_waiter_.Wake();
  }
  // Gives the bytes back to both the stream's and the connection's window. nghttp2 decides when
  // that merits a WINDOW_UPDATE, and the writer is woken to send it.
  void Consumed(Stream& stream, size_t n) override {
    stream.send.received -= std::min(stream.send.received, n);
    if (closed_) return;
    nghttp2_session_consume(session_, static_cast<int32_t>(stream.Id()), n);
    writer_waiter_.Wake();
  }
  // The stream stays in `streams_` until OnStreamClose, since nghttp2 still points to it. When
  // both sides have already ended, no further frame is queued.
  void Forget(Stream& stream) override {
    if (closed_) return;
    // Bytes the reader never took still count against the connection.
    if (stream.send.received > 0) nghttp2_session_consume_connection(session_, stream.send.received);
    stream.send.received = 0;
    if (stream.RemoteFinished() && !stream.send.fin_sent) {
      // The peer has ended its side: end ours cleanly instead of resetting,
      // so an HTTP/2 client sees a complete exchange.
      stream.send.pending = {};
      // ReadData turns this into the end of the body; with data still in flight it defers, and
      // WriteLoop resumes the stream later.
      stream.send.fin_pending = true;
      nghttp2_session_resume_data(session_, static_cast<int32_t>(stream.Id()));
    } else if (!stream.send.fin_sent || !stream.RemoteFinished()) {
      // Reached only while the peer has not ended its side; the reset tells it to stop sending.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, static_cast<int32_t>(stream.Id()), NGHTTP2_CANCEL);
    }
    writer_waiter_.Wake();
  }
  network::Socksaddr LocalAddr() const override { return conn_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  static H2Session& Self(void* user_data) { return *static_cast<H2Session*>(user_data); }
  // Null for an unknown id and for a refused request, whose pointer was never set or has been
  // cleared.
  Stream* Find(int32_t id) { return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id)); }

  // Creates the server's stream when a request's headers begin, so later callbacks can find it. It
  // is handed to the accepting side only once OnFrameRecv sees the headers complete.
  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& self = Self(user_data);
    if (self.client_ || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const int32_t id = frame->hd.stream_id;
    if (self.FullLocked()) {
      // No pointer is set for the refused id, so OnData consumes and drops whatever still arrives
      // for it.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<Stream>(self.shared_from_this(), static_cast<uint32_t>(id));
    nghttp2_session_set_stream_user_data(session, id, stream.get());
    self.streams_.emplace(stream->Id(), std::move(stream));
    return 0;
  }

  // Returns a reference into `exchange_`, not a copy, because the request header built from it
  // keeps the pointer.
  const std::string& PickAuthority() const {
    const auto& choices = exchange_->authorities;
    if (choices.empty()) return exchange_->authority;
    if (choices.size() == 1) return choices.front();
    // One generator per thread needs no lock. The distribution includes both ends, hence size() -
    // 1.
    thread_local std::minstd_rand pick(std::random_device{}());
    return choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(pick)];
  }

  static const std::shared_ptr<const H2Exchange>& DefaultExchange() {
    static const auto exchange = std::make_shared<const H2Exchange>();
    return exchange;
  }

  // Server: a request's fields for its check. Client: a refused status.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    // Called once for each field, before OnFrameRecv reports the header block as complete.
    auto& self = Self(user_data);
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (self.client_) {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_RESPONSE) return 0;
      Stream* stream = self.Find(frame->hd.stream_id);
      if (!stream) return 0;
      if (n == ":status") {
        if (!self.exchange_->refused || v == "200") return 0;
        // Digits are added one at a time: "404" gives 4, 40, 404. Without a `refused` function the
        // status is ignored.
        int status = 0;
        for (char c : v) status = status * 10 + (c - '0');
        stream->EndReads(self.exchange_->refused(status));
      } else if (!n.starts_with(':')) {
        if (n == "content-encoding") stream->SetResponseEncoding(v);
        if (!self.exchange_->response_field) return 0;
        if (Error err = self.exchange_->response_field(n, v)) stream->EndReads(std::move(err));
      }
      return 0;
    }
    if (!self.exchange_->check || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
      return 0;
    // The first field of a request creates its entry; later ones fill it until OnFrameRecv takes
    // it out.
    H2Request& req = self.requests_[frame->hd.stream_id];
    req.stream_id = static_cast<uint32_t>(frame->hd.stream_id);
    if (n == ":method") req.method = v;
    else if (n == ":path") req.path = v;
    else if (n == ":authority") req.authority = v;
    else if (!n.starts_with(':')) req.headers.emplace_back(n, v);
    return 0;
  }

  // By the time HEADERS is reported here, OnHeader has seen its fields, so the check works on the
  // whole request.
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& self = Self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.go_away_ = true;
      return 0;
    }
    Stream* stream = frame->hd.stream_id ? self.Find(frame->hd.stream_id) : nullptr;
    if (!stream) return 0;
    if (!self.client_ && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (self.exchange_->check) {
        // Extracting also removes the entry, so `requests_` does not keep the fields of finished
        // requests.
        auto node = self.requests_.extract(frame->hd.stream_id);
        if (auto refusal = self.exchange_->check(node ? node.mapped() : H2Request{})) {
          // A status that ends our side; the stream is forgotten, so
          // whatever body still comes is consumed and dropped. (A reset
          // here would overtake the response in nghttp2's queue.)
          nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, nullptr);
          self.streams_.erase(stream->Id());
          const std::string code = std::to_string(refusal->status);
          nghttp2_nv status[] = {CopiedHeader(":status", code)};
          // Without a data provider the response has no body, and its HEADERS frame ends our side.
          nghttp2_submit_response(session, frame->hd.stream_id, status, 1, nullptr);
          return 0;
        }
      }
      // The 200 is queued before anyone accepts the stream, so the client's response does not wait
      // for the application.
      std::vector<nghttp2_nv> response = {Header(":status", "200")};
      for (const auto& [name, value] : self.exchange_->response_headers)
        response.push_back(Header(name.c_str(), value.c_str()));
      // nghttp2 copies the fields without NO_COPY flags before it returns.
      H2Headers own;
      if (self.exchange_->response_fields) own = self.exchange_->response_fields(stream->Id());
      for (const auto& [name, value] : own)
        response.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                            NGHTTP2_NV_FLAG_NONE});
      nghttp2_data_provider provider{};
      provider.read_callback = &ReadData;
      nghttp2_submit_response(session, frame->hd.stream_id, response.data(), response.size(), &provider);
      // `stream` is a bare pointer; the accept queue needs the shared one from the map.
      auto it = self.streams_.find(stream->Id());
      if (it != self.streams_.end()) self.accepted_.push_back(it->second);
      self.accept_waiter_.Wake();
    }
    // A body can end on DATA or on HEADERS. OnData has delivered the frame's bytes before this
    // callback, so EOF comes after them.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      stream->EndReads(ErrEOF());
    return 0;
  }

  // Dropped bytes are consumed at once, since no reader will ever do it. Delivered ones count
  // against the windows until Consumed or Forget gives them back.
  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user_data) {
    auto& self = Self(user_data);
    Stream* stream = self.Find(id);
    if (!stream || stream->Closed()) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    stream->Deliver({reinterpret_cast<const std::byte*>(data), len});
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user_data) {
    auto& self = Self(user_data);
    auto it = self.streams_.find(static_cast<uint32_t>(id));
    if (it == self.streams_.end()) return 0;
    // The local reference keeps the stream alive after the erase, as the map may have been its
    // last owner.
    StreamPtr stream = std::move(it->second);
    self.streams_.erase(it);
    // A clean close reads as EOF, anything else as a connection reset. Setting `fin_sent` below
    // records that our side needs no end frame.
    Error err = error_code == NGHTTP2_NO_ERROR ? ErrEOF() : network::ErrConnReset();
    stream->EndReads(err);
    stream->EndWrites(error_code == NGHTTP2_NO_ERROR ? ErrClosed() : network::ErrConnReset());
    stream->send.fin_sent = true;
    if (stream->send.in_flight) self.flights_.push_back(stream);
    return 0;
  }

  // Lets a DATA frame grow to what both windows and the peer's frame limit allow; without this
  // callback nghttp2 stays at 16 KiB. Windows of 1000000 and 20000 with a limit of 65536 give
  // 20000. The result must be at least 1.
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                            uint32_t remote_max_frame, void*) {
    int64_t n = std::min<int64_t>({session_window, stream_window, remote_max_frame});
    return static_cast<ssize_t>(std::max<int64_t>(n, 1));
  }

  // Runs inside nghttp2_session_mem_send and copies at most `length` bytes. It returns the count,
  // sets EOF on the last call, or defers, because 0 bytes without EOF would be an empty frame.
  static ssize_t ReadData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user_data) {
    auto& self = Self(user_data);
    Stream* stream = self.Find(id);
    if (!stream) return NGHTTP2_ERR_DEFERRED;
    auto& st = stream->send;
    size_t n = 0;
    // The head fills a frame alone. If 200 of its 300 bytes fit, the other 100 move to the front
    // for the next call.
    if (st.head_length > 0) {
      n = std::min(length, st.head_length);
      std::memcpy(buf, st.head.data(), n);
      std::memmove(st.head.data(), st.head.data() + n, st.head_length - n);
      st.head_length -= n;
      return static_cast<ssize_t>(n);
    }
    if (!st.pending.empty()) {
      n = std::min(length, st.pending.size());
      std::memcpy(buf, st.pending.data(), n);
      st.pending = st.pending.subspan(n);
      // The bytes are copied, but the write is not reported done until the batch is out. The flag
      // lists a stream once, however many frames it fills.
      if (!st.in_flight) {
        st.in_flight = true;
        self.flights_.push_back(std::static_pointer_cast<Stream>(stream->shared_from_this()));
      }
    }
    // The end waits for the last write to be settled, so EOF goes out in a later batch than that
    // write's data.
    if (st.pending.empty() && st.fin_pending && !st.in_flight) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st.fin_pending = false;
      st.fin_sent = true;
      return static_cast<ssize_t>(n);
    }
    return n > 0 ? static_cast<ssize_t>(n) : NGHTTP2_ERR_DEFERRED;
  }

  void CloseLocked(Error err) {
    if (closed_) return;
    EndStreams(std::move(err));
    (void)conn_->Close();
  }

  // The lock is taken after each read and dropped before the next, so the writer and the streams
  // can work while this loop waits.
  network::Task<void> ReadLoop() {
    auto self = shared_from_this();
    network::Buffer buffer = network::Buffer::Get(network::kStreamBufferSize);
    Error err;
    for (;;) {
      // mem_recv takes in the whole input and keeps partial frames itself, so each read starts
      // with an empty buffer.
      buffer.Reset();
      auto n = co_await conn_->Read(buffer.FreeSpace());
      if (!n) {
        err = n.error();
        break;
      }
      NoteRead();
      std::lock_guard lock(mu);
      if (closed_) break;
      ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.Data()), *n);
      if (used < 0) {
        err = Error::New(std::string("multiplex protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
        break;
      }
      // Received frames may call for an answer, such as a SETTINGS or PING acknowledgement, or may
      // open a window that held data back.
      writer_waiter_.Wake();
    }
    std::lock_guard lock(mu);
    CloseLocked(err ? err : ErrClosed());
  }

  // Collects a batch under the lock, writes it without the lock, then settles the writes whose
  // data it held.
  network::Task<void> WriteLoop() {
    auto self = shared_from_this();
    std::unique_lock lock(mu);
    std::vector<StreamPtr> done;
    for (;;) {
      batch_.clear();
      // The pointer from mem_send is valid only until the next call, so each chunk is copied. A
      // result of 0 means nothing is due now.
      while (!closed_ && batch_.size() < kBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          CloseLocked(Error::New(std::string("h2mux: ") + nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        auto* p = reinterpret_cast<const std::byte*>(data);
        batch_.insert(batch_.end(), p, p + n);
      }
      // The data of the streams in flight is copied into the batch: their
      // writes are done once the batch has gone out.
      done.swap(flights_);
      // Streams already moved to `done` are failed after the loop, so their writers do not wait
      // forever.
      if (closed_) break;
      if (batch_.empty()) {
        (void)co_await writer_waiter_.Wait(lock);  // the loop reads the state again
        lock.lock();
        continue;
      }
      lock.unlock();
      Error err = co_await conn_->Write(batch_);
      lock.lock();
      // A write larger than the open window has bytes left in `pending`; it is not finished here
      // but continues in later batches.
      for (auto& stream : done) {
        stream->send.in_flight = false;
        if (err)
          stream->FinishWrite(err);
        else if (stream->WriteError())
          stream->FinishWrite(stream->WriteError());
        else if (stream->send.pending.empty())
          stream->FinishWrite({});
        // ReadData defers an end while a write is in flight, so it must be resumed now that the
        // flag is clear.
        if (!closed_ && (stream->send.fin_pending || !stream->send.pending.empty())) MarkDirty(*stream);
      }
      done.clear();
      if (err) {
        CloseLocked(err);
        break;
      }
    }
    for (auto& stream : done) stream->FinishWrite(ErrClosed());
    for (auto& stream : flights_) stream->FinishWrite(ErrClosed());
    flights_.clear();
    // Each stream holds the session and the session holds its streams; clearing the map breaks
    // that cycle so both can be freed.
    streams_.clear();
  }

  network::ConnPtr conn_;
  bool client_;
  KeepAlive keep_alive_;
  std::shared_ptr<const H2Exchange> exchange_;
  std::unordered_map<int32_t, H2Request> requests_;  // fields of requests whose headers are arriving
  // Owned by this object and freed in the destructor.
  nghttp2_session* session_ = nullptr;
  // Streams with payload in the batch being built; WriteLoop swaps them into `done` before it
  // writes.
  std::vector<StreamPtr> flights_;
  // Only WriteLoop changes this, so the bytes stay put during a write made without the lock.
  std::vector<std::byte> batch_;
};

}  // namespace

// `exchange` may be null for the default one. The settings are queued already, but nothing is sent
// before Start runs the loops.
SessionPtr NewH2Session(network::ConnPtr conn, bool client, KeepAlive keep_alive,
                        std::shared_ptr<const H2Exchange> exchange) {
  return std::make_shared<H2Session>(std::move(conn), client, keep_alive, std::move(exchange));
}

}  // namespace quorlane::mux
