/*
 * Runs TLS over an upstream connection by driving OpenSSL through a custom BIO that does no I/O
 * itself. BioRead and BioWrite exchange ciphertext with in_, queued_ and the stash; when they
 * answer -1, the coroutine that called the library does the upstream read or write and repeats the
 * call. Read and Write first go through EnsureHandshake, and writing_ keeps upstream writes one at
 * a time. TakeRecords can later move the keys, record numbers and buffered bytes into
 * OwnedRecords, after which Read and Write bypass the library.
 */
#include "core/transport/tls/conn.h"

#include <openssl/err.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "core/common/network/task_group.h"

namespace quorlane::tls {

namespace asio = boost::asio;
using network::Task;

namespace {

// The index is reserved once per process, on first use; the constructor and FromSSL must use the
// same one to find the connection again from its SSL object.
int ConnIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

OpenSSLConn* FromBio(BIO* bio) { return static_cast<OpenSSLConn*>(BIO_get_data(bio)); }

// One method table serves all connections and is never freed. Its callbacks translate the counts
// of BioRead and BioWrite into OpenSSL's terms: a negative count becomes a retry flag, which
// SSL_get_error later reports as WANT_READ or WANT_WRITE.
BIO_METHOD* ConnBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorlane conn");
    BIO_meth_set_write_ex(m, [](BIO* bio, const char* data, size_t len, size_t* written) -> int {
      BIO_clear_retry_flags(bio);
      long n = FromBio(bio)->BioWrite(data, len);
      if (n < 0) {
        BIO_set_retry_write(bio);
        return 0;
      }
      *written = static_cast<size_t>(n);
      return 1;
    });
    BIO_meth_set_read_ex(m, [](BIO* bio, char* out, size_t len, size_t* read) -> int {
      BIO_clear_retry_flags(bio);
      long n = FromBio(bio)->BioRead(out, len);
      // A count of 0 sets no retry flag, so the library takes it as the end of the stream instead
      // of asking again.
      if (n < 0) BIO_set_retry_read(bio);
      if (n <= 0) return 0;
      *read = static_cast<size_t>(n);
      return 1;
    });
    // The library flushes its BIO during a handshake and treats a result of 0 as failure, so flush
    // must report success although there is nothing to do here.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* bio) -> int {
      // Without the init mark OpenSSL refuses to read from or write to the BIO.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

SSLPtr NewSSL(SSL_CTX* ctx) { return SSLPtr(SSL_new(ctx)); }

const Error& ErrECHRejected() {
  static const Error* err = new Error(Error::New("tls: server rejected ECH"));
  return *err;
}

// The context made by WithTimeout is cancelled on success and failure alike, before the result is
// looked at. The connection is moved out of `made` only after its handshake succeeded.
Task<Result<TLSConnPtr>> HandshakeWithin(Context ctx, std::chrono::steady_clock::duration limit,
                                         Result<TLSConnPtr> made) {
  if (!made) co_return made.error();
  auto [limited, cancel] = ctx.WithTimeout(limit);
  Error err = co_await (*made)->HandshakeContext(limited);
  cancel();
  if (err) co_return err;
  co_return std::move(*made);
}

namespace {
// A read this large means more is likely waiting in the socket.
constexpr size_t kStreamingRead = 16 * 1024;
}  // namespace

// The timer's expiry is the largest time point, so it serves purely as a condition variable that
// WakeAll signals by cancelling. as_tuple turns the cancellation into a value instead of an
// exception. Callers wait in a loop that tests their condition again, since another woken
// coroutine may have run first and changed it.
Task<void> OpenSSLConn::Waiters::Wait(const network::Executor& executor) {
  if (!timer) timer = std::make_unique<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void OpenSSLConn::Waiters::WakeAll() {
  if (timer) timer->cancel();
}

OpenSSLConn::OpenSSLConn(network::ConnPtr upstream, SSLPtr ssl, std::shared_ptr<const PeerPolicy> policy,
                         std::shared_ptr<const void> owner)
    : upstream_(std::move(upstream)), ssl_(std::move(ssl)), policy_(std::move(policy)), owner_(std::move(owner)) {
  BIO* bio = BIO_new(ConnBioMethod());
  BIO_set_data(bio, this);
  // The same BIO serves both directions, and SSL_set_bio takes over the single reference, so the
  // BIO is freed with ssl_. Both it and the ex data hold a plain pointer to this object, which
  // owns ssl_.
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_ex_data(ssl_.get(), ConnIndex(), this);
  // Idle connections keep no record buffers.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  // The first byte of a handshake message is its type. Seeing a key update in either direction is
  // enough to make TakeRecords refuse from then on, because the secrets noted earlier no longer
  // match the record keys.
  SSL_set_msg_callback(ssl_.get(), [](int, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    if (content_type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const uint8_t*>(buf) == SSL3_MT_KEY_UPDATE) {
      if (OpenSSLConn* conn = FromSSL(ssl)) conn->NoteKeysMoved();
    }
  });
  layer_.below = upstream_.get();
  layer_.kind = network::LayerKind::transforming;
  layer_.transform = this;
  layer_.reset = this;
  layer_.negotiator = this;
}

std::string OpenSSLConn::NegotiatedProtocol() const {
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_.get(), &alpn, &alpn_len);
  return alpn ? std::string(reinterpret_cast<const char*>(alpn), alpn_len) : std::string();
}

OpenSSLConn::~OpenSSLConn() {
  tlsengine::Wipe(read_mark_.secret);
  tlsengine::Wipe(write_mark_.secret);
}

// SSL_pending returns an int; clamping at 0 keeps a negative value from turning into a huge
// size_t.
size_t OpenSSLConn::PendingOpened() const { return static_cast<size_t>(std::max(SSL_pending(ssl_.get()), 0)); }

OpenSSLConn* OpenSSLConn::FromSSL(const SSL* ssl) {
  return static_cast<OpenSSLConn*>(SSL_get_ex_data(ssl, ConnIndex()));
}

// The old owner is kept for one replacement: a second call drops the owner that the first one set
// aside.
void OpenSSLConn::SetPolicy(std::shared_ptr<const PeerPolicy> policy, std::shared_ptr<const void> owner) {
  policy_ = std::move(policy);
  previous_owner_ = std::move(owner_);
  owner_ = std::move(owner);
}

// Hands buffered ciphertext to the library, as much as it asks for. -1 leads to WANT_READ and so
// to Fill; 0 is given only once the upstream has ended and the buffer is empty, so a cut-off
// record still reaches the library first.
long OpenSSLConn::BioRead(char* out, size_t len) {
  if (in_ && !in_.IsEmpty()) {
    // After the handshake the library gets whole records only, so it never
    // holds part of one and its records can be taken over between reads.
    // A flow that leaves the records keeps the bytes as they come, and a
    // header no record has is handed on for the library to refuse.
    if (handshake_done_ && !one_record_per_read_ && !eof_ && in_tally_.AtBoundary() &&
        IsPartialRecord(in_.Bytes()))
      return -1;
    size_t n = std::min(len, in_.Len());
    std::memcpy(out, in_.Data(), n);
    // The tally sees exactly the bytes the library consumed, not those still in in_. TakeRecords
    // depends on this to know the record count and whether the library stopped between two
    // records.
    in_tally_.Feed({in_.Data(), n});
    in_.Advance(n);
    if (in_.IsEmpty()) in_.Release();
    return static_cast<long>(n);
  }
  return eof_ ? 0 : -1;
}

// During an application write with nothing queued, the first call only remembers the library's
// buffer and answers -1. Write sends that buffer and sets stash_written_; the repeated call with
// the same pointer and length is then reported as written without a copy. Everything else is
// copied to queued_. Once queued_ holds bytes, application records are copied behind them too,
// which keeps the wire order.
long OpenSSLConn::BioWrite(const char* data, size_t len) {
  if (in_app_write_ && queued_.empty()) {
    if (!stash_) {
      stash_ = data;
      stash_len_ = len;
      stash_written_ = false;
      return -1;
    }
    if (!stash_written_) return -1;
    const bool same = data == stash_ && len == stash_len_;
    stash_ = nullptr;
    stash_written_ = false;
    if (same) {
      // The record is counted here and not when it was stashed, so that the two calls made for it
      // count it once.
      out_tally_.Feed({reinterpret_cast<const std::byte*>(data), len});
      return static_cast<long>(len);
    }
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  out_tally_.Feed({bytes, len});
  queued_.insert(queued_.end(), bytes, bytes + len);
  return static_cast<long>(len);
}

int OpenSSLConn::ProvideCertificate() {
  if (!made_ || !*made_) return -1;
  // Moving the slot out makes each result good for one use; a later request finds made_ empty and
  // gets -1, which has a new certificate made.
  auto slot = std::move(made_);
  const Result<KeyPair>& made = **slot;
  if (!made) {
    verify_error_ = made.error();
    return 0;
  }
  if (Error err = UseKeyPair(ssl_.get(), *made)) {
    verify_error_ = err;
    return 0;
  }
  return 1;
}

// A stored verify error wins over the library's own text, which would only say that verification
// failed. An end of stream is wrapped around ErrEOF so callers can test for it with Is. With no
// reason at all the code is named, as in "tls: handshake: library error 5".
Error OpenSSLConn::LibraryError(int code, const char* op) {
  if (verify_error_) {
    ERR_clear_error();
    return verify_error_;
  }
  std::string reason = TakeOpenSSLError();
  if (code == SSL_ERROR_ZERO_RETURN || (eof_ && reason.empty())) return Wrap(std::string("tls: ") + op, ErrEOF());
  if (reason.empty()) reason = "library error " + std::to_string(code);
  return Error::New(std::string("tls: ") + op + ": " + reason);
}

Task<Error> OpenSSLConn::Fill() {
  // Marks ciphertext as on its way in, so TakeRecords refuses while this coroutine is suspended;
  // each way out clears it.
  reading_ = true;
  // Unless bytes are streaming in, wait for them before taking a buffer,
  // so an idle connection holds none. A handshake reads at once: the
  // peer's flight is due, and a read that finds it there skips a round
  // through the reactor (and the re-arming of the socket's readiness).
  if (!streaming_ && handshake_done_) {
    Error err = co_await upstream_->WaitReadable();
    if (err) {
      reading_ = false;
      co_return err;
    }
  }
  // While bytes stream in, reads take several records at once. The start
  // of a record not yet whole stays in front.
  if (!in_) in_ = network::Buffer::Get(streaming_ ? network::kLargeBufferSize : network::kStreamBufferSize);
  if (in_.IsEmpty()) {
    in_.Reset();
  } else if (in_.Start() > 0) {
    // Moves the unread bytes to the front so the whole rest of the buffer can be filled. With
    // Start() at 12000 and 400 bytes held, the 400 bytes go to offset 0 and 12000 more bytes
    // become free. The ranges may overlap, hence memmove.
    const size_t held = in_.Len();
    std::memmove(in_.Data() - in_.Start(), in_.Data(), held);
    in_.Reset();
    in_.Extend(held);
  }
  auto n = co_await upstream_->Read(in_.FreeSpace());
  reading_ = false;
  // A read of 16384 bytes or more makes the next Fill skip the readiness wait and, if it needs a
  // buffer, take a large one; a single shorter read ends that.
  streaming_ = n.ok() && *n >= kStreamingRead;
  if (!n.ok()) {
    if (n.error().Is(ErrEOF())) {
      if (in_.IsEmpty()) in_.Release();
      // The end of the stream is no error here. BioRead stops holding back a partial record once
      // eof_ is set, and the library decides whether the end was orderly.
      eof_ = true;
      co_return Error{};
    }
    in_.Release();
    co_return n.error();
  }
  in_.Extend(*n);
  co_return Error{};
}

Task<Error> OpenSSLConn::UpstreamWrite(std::span<const std::byte> data) {
  while (writing_) co_await write_waiters_.Wait(GetExecutor());
  // Taken with no suspension after the loop above saw it false, so two writers cannot both pass.
  // It is released before the waiters wake, or they would go back to sleep.
  writing_ = true;
  Error err = co_await upstream_->Write(data);
  writing_ = false;
  write_waiters_.WakeAll();
  co_return err;
}

// Waits for the current writer before taking the bytes, so anything the library adds meanwhile
// goes out in the same write. An empty queue is a success.
Task<Error> OpenSSLConn::FlushQueued() {
  while (writing_) co_await write_waiters_.Wait(GetExecutor());
  if (queued_.empty()) co_return Error{};
  std::vector<std::byte> out;
  // The bytes leave queued_ before the write suspends, because the library may append during it
  // and could reallocate the vector being sent. What it appends stays for a later flush.
  out.swap(queued_);
  Error err = co_await UpstreamWrite(out);
  if (queued_.empty()) {
    out.clear();
    queued_.swap(out);  // keep the capacity
  }
  co_return err;
}

// Runs when the handshake stopped because ProvideCertificate answered -1. A failure of the maker
// is not returned from here: it travels in made_, and ProvideCertificate reports it when the
// handshake is tried again.
Task<Error> OpenSSLConn::MakeCertificate() {
  if (!maker_) co_return Error::New("tls: handshake: no certificate");
  const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  auto slot = std::make_shared<std::optional<Result<KeyPair>>>();
  // The name is copied because the work runs on another thread while the library owns the
  // original. The shared slot carries the result back; a client that sent no name gives an empty
  // string.
  std::function<void()> work = [maker = maker_, server_name = std::string(name ? name : ""), slot] {
    slot->emplace(maker(server_name));
  };
  co_await RunOffThread(std::move(work));
  made_ = std::move(slot);
  co_return Error{};
}

Task<Error> OpenSSLConn::Handshake() {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, where a leftover from another
    // connection would turn a plain retry into a failure. The queue is therefore cleared before
    // each SSL call whose result is examined.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      Error err = co_await FlushQueued();
      // The handshake's flights were the largest queued writes; an idle
      // connection keeps no room for them.
      if (queued_.empty()) std::vector<std::byte>().swap(queued_);
      co_return err;
    }
    int code = SSL_get_error(ssl_.get(), r);
    Error err;
    switch (code) {
      case SSL_ERROR_WANT_READ:
        // The flight must go out before waiting for input: the peer cannot answer what it has not
        // received, and both sides would wait.
        err = co_await FlushQueued();
        if (!err) err = co_await Fill();
        break;
      case SSL_ERROR_WANT_WRITE:
        err = co_await FlushQueued();
        break;
      case SSL_ERROR_WANT_X509_LOOKUP:
        err = co_await MakeCertificate();
        break;
      default:
        // The reason is taken before the flush, since the flush can suspend and the error queue
        // belongs to the thread, not to this connection.
        err = LibraryError(code, "handshake");
        (void)co_await FlushQueued();  // the alert telling the peer why, if any
        co_return err;
    }
    if (err) co_return err;
  }
}

// The first caller runs the handshake and the others wait for it; its outcome is kept and given to
// every later caller, so a failed handshake is not tried again.
Task<Error> OpenSSLConn::EnsureHandshake() {
  while (handshake_started_ && !handshake_done_) co_await handshake_waiters_.Wait(GetExecutor());
  if (handshake_done_) co_return handshake_error_;
  handshake_started_ = true;
  Error err = co_await Handshake();
  // The error is stored before handshake_done_ is raised, and both before the waiters wake,
  // because they return handshake_error_ as soon as they see the flag.
  handshake_error_ = err;
  handshake_done_ = true;
  handshake_waiters_.WakeAll();
  co_return err;
}

// `ctx` is held by reference and must outlive this object. HandshakeContext meets this by keeping
// it in its own coroutine frame.
HandshakeBound::HandshakeBound(const Context& ctx, const network::ConnPtr& conn)
    : ctx_(ctx), conn_(conn), active_(std::make_shared<bool>(true)) {
  has_deadline_ = ctx.Deadline(&deadline_);
  if (has_deadline_) {
    (void)conn_->SetReadDeadline(deadline_);
    (void)conn_->SetWriteDeadline(deadline_);
  }
  // An ended context stops the handshake through the connection's deadlines.
  std::weak_ptr<network::Conn> weak = conn_;
  // The callback may run on whichever thread ends the context, so it posts the deadline change to
  // the connection's executor. By then Finish may have run; the shared flag then stops a late
  // callback from cutting off ordinary traffic. The weak pointer keeps the callback from
  // prolonging the connection's life.
  registration_ = ctx.OnDone([active = active_, weak, executor = conn_->GetExecutor()] {
    asio::post(executor, [active, weak] {
      auto conn = weak.lock();
      if (!*active || !conn) return;
      auto now = std::chrono::steady_clock::now();
      (void)conn->SetReadDeadline(now);
      (void)conn->SetWriteDeadline(now);
    });
  });
}

// Clears the deadlines when the scope is left without Finish, for example by an exception; after
// Finish it does nothing.
HandshakeBound::~HandshakeBound() { (void)Finish({}); }

Error HandshakeBound::Finish(Error err) {
  if (!*active_) return err;
  *active_ = false;
  registration_.Release();
  (void)conn_->SetReadDeadline(network::kNoDeadline);
  (void)conn_->SetWriteDeadline(network::kNoDeadline);
  // A handshake stopped through the deadlines fails with a socket error, so the context's own
  // error is put in its place. A success stays a success even if the context ended meanwhile.
  if (err && ctx_.Done()) return Wrap("tls: handshake", ctx_.Err());
  // The socket's deadline may fire a moment before the context's own timer.
  if (err && has_deadline_ && std::chrono::steady_clock::now() >= deadline_)
    return Wrap("tls: handshake", ErrDeadlineExceeded());
  return err;
}

Task<Error> OpenSSLConn::HandshakeContext(Context ctx) {
  if (handshake_done_) co_return handshake_error_;
  if (ctx.Done()) co_return Wrap("tls: handshake", ctx.Err());
  HandshakeBound bound(ctx, upstream_);
  Error err = co_await EnsureHandshake();
  co_return bound.Finish(std::move(err));
}

// Opened bytes are returned as soon as there are some; otherwise the loop flushes, fills and asks
// the library again. An orderly end is returned as bare ErrEOF. Once the records are taken over,
// OwnedRead does the work.
Task<Result<size_t>> OpenSSLConn::Read(std::span<std::byte> out) {
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (owned_) co_return co_await OwnedRead(out);
  for (;;) {
    // A closing connection hands out nothing more, also to a reader that
    // waited across the close.
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (deferred_read_) co_return deferred_read_;
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
    if (r == 1) {
      // Records already received are opened into the same read, so the
      // copy behind it writes them at once. What stops the loop other
      // than missing bytes is kept for the next read.
      while (!one_record_per_read_ && n < out.size() && ((in_ && !in_.IsEmpty()) || SSL_pending(ssl_.get()) > 0)) {
        // Each further call adds at most one record. With four 10000-byte records buffered and
        // room for 32768 bytes, n goes 10000, 20000, 30000 and 32768; the remaining 7232 bytes
        // stay in the library for the next read.
        size_t more = 0;
        ERR_clear_error();
        int again = SSL_read_ex(ssl_.get(), out.data() + n, out.size() - n, &more);
        if (again == 1) {
          n += more;
          continue;
        }
        int code = SSL_get_error(ssl_.get(), again);
        if (code == SSL_ERROR_ZERO_RETURN) {
          // The n bytes already read must be delivered first, so the close is kept and returned by
          // the next call.
          deferred_read_ = ErrEOF();
        } else if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
          Error err = LibraryError(code, "read");
          deferred_read_ = err.Is(ErrEOF()) ? ErrEOF() : err;
        }
        break;
      }
      // While a writer is busy the queued bytes are left to it, as Write ends with a flush;
      // waiting here would delay data that is ready.
      if (!queued_.empty() && !writing_) {
        if (Error err = co_await FlushQueued()) co_return err;
      }
      co_return n;
    }
    int code = SSL_get_error(ssl_.get(), r);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // Bytes the library owes the peer (an alert) go out unless the writer
      // is busy; it sends them after its own.
      if (!queued_.empty() && !writing_) {
        if (Error err = co_await FlushQueued()) co_return err;
      }
      if (code == SSL_ERROR_WANT_READ) {
        if (Error err = co_await Fill()) co_return err;
      }
      continue;
    }
    if (code == SSL_ERROR_ZERO_RETURN) co_return ErrEOF();
    Error err = LibraryError(code, "read");
    if (err.Is(ErrEOF())) co_return ErrEOF();
    co_return err;
  }
}

// Seals and sends all of `data` before it succeeds. For 100 bytes, SSL_write_ex first stops with
// WANT_WRITE and the record in the stash, UpstreamWrite sends it, and the repeated call reports n
// = 100, which ends the loop.
Task<Error> OpenSSLConn::Write(std::span<const std::byte> data) {
  if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
  if (Error err = co_await EnsureHandshake()) co_return err;
  // An orderly close waits until the last record is out.
  struct Writing {
    OpenSSLConn& conn;
    // Covers the whole write, also the moments between two upstream writes when writing_ is false,
    // so that TakeRecords cannot step in halfway. The destructor clears it on every way out and
    // wakes waiters if the connection was closed meanwhile.
    explicit Writing(OpenSSLConn& c) : conn(c) { conn.app_writing_ = true; }
    ~Writing() {
      conn.app_writing_ = false;
      if (conn.closed_.load(std::memory_order_acquire)) conn.write_waiters_.WakeAll();
    }
  } writing(*this);
  if (owned_) co_return co_await OwnedWrite(data);
  size_t off = 0;
  while (off < data.size()) {
    ERR_clear_error();
    size_t n = 0;
    // Raised just around the library call, with no suspension inside, so that bytes from a
    // concurrent Read or CloseWrite are queued and never mistaken for this write's record.
    in_app_write_ = true;
    int r = SSL_write_ex(ssl_.get(), data.data() + off, data.size() - off, &n);
    in_app_write_ = false;
    if (r == 1) {
      // The offset moves only on success. A retry therefore passes the same pointer and length, as
      // SSL_write_ex requires after WANT_WRITE.
      off += n;
      continue;
    }
    int code = SSL_get_error(ssl_.get(), r);
    if (code != SSL_ERROR_WANT_WRITE) co_return LibraryError(code, "write");
    if (stash_ && !stash_written_) {
      if (Error err = co_await UpstreamWrite({reinterpret_cast<const std::byte*>(stash_), stash_len_})) co_return err;
      stash_written_ = true;
    } else if (Error err = co_await FlushQueued()) {
      co_return err;
    }
  }
  co_return co_await FlushQueued();
}

// Returns at once when a Read could make progress or report something without new ciphertext:
// closed, handshake still to run, opened bytes, or input in a buffer. Waiting on the socket then
// could hang over data already received.
Task<Error> OpenSSLConn::WaitReadable() {
  if (closed_.load(std::memory_order_acquire) || !handshake_done_ || (owned_ && owned_->HoldsInput()) ||
      (!owned_ && SSL_has_pending(ssl_.get())) || (in_ && !in_.IsEmpty()))
    co_return Error{};
  reading_ = true;
  Error err = co_await upstream_->WaitReadable();
  reading_ = false;
  co_return err;
}

// Without a completed handshake there are no keys to seal a close_notify, so only the upstream is
// shut. Otherwise the alert is put in queued_ and sent by a task; success means that this task was
// started, not that the peer has been told.
Error OpenSSLConn::CloseWrite() {
  if (!handshake_done_ || handshake_error_) return upstream_->CloseWrite();
  if (owned_) {
    owned_->SealCloseNotify(queued_);
  } else {
    ERR_clear_error();
    // This happens outside an application write, so BioWrite copies the alert to queued_ rather
    // than stashing it.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  auto self = std::static_pointer_cast<OpenSSLConn>(shared_from_this());
  // The task owns a reference to the connection, and ends the write direction only if the flush
  // succeeded, after the close_notify.
  auto flush = [](std::shared_ptr<OpenSSLConn> self) -> Task<void> {
    if (!co_await self->FlushQueued()) (void)self->upstream_->CloseWrite();
  };
  network::SpawnConnectionTask(GetExecutor(), flush(std::move(self)));
  return {};
}

void NoteTrafficSecret(const SSL* ssl, const char* line) {
  if (OpenSSLConn* conn = OpenSSLConn::FromSSL(ssl)) conn->NoteSecret(line);
}

// Keeps the first application traffic secret of each direction; lines with other labels are
// ignored. The mark is raised last, after the whole secret was decoded.
void OpenSSLConn::NoteSecret(std::string_view line) {
  // "<label> <client random> <secret>", all but the label in hex.
  const size_t label_end = line.find(' ');
  const size_t secret_at = line.rfind(' ');
  if (label_end == std::string_view::npos || secret_at == label_end) return;
  const std::string_view label = line.substr(0, label_end);
  const bool client = label == "CLIENT_TRAFFIC_SECRET_0";
  if (!client && label != "SERVER_TRAFFIC_SECRET_0") return;
  // A side writes with the secret named after its own role. On a server, the SERVER label gives
  // false != true, so it is the write secret; the CLIENT label gives true != true, the read
  // secret.
  const bool own = client != static_cast<bool>(SSL_is_server(ssl_.get()));
  TrafficMark& mark = own ? write_mark_ : read_mark_;
  const std::string_view hex = line.substr(secret_at + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 > mark.secret.bytes.size()) return;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    // Two digits make one byte, high half first: "3f" gives 3 << 4 | 15, which is 63.
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    mark.secret.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  mark.secret.size = hex.size() / 2;
  // Record numbers restart at 0 with a new key, so the records carried so far are remembered and
  // subtracted later.
  mark.base = own ? out_tally_.records() : in_tally_.records();
  mark.set = true;
}

// Moves the record layer out of the library, or returns null and leaves it there. After a success
// it returns the same object each time, so both directions share one takeover. It contains no
// suspension, so the conditions checked at the top still hold when the keys are moved.
OwnedRecords* OpenSSLConn::TakeRecords() {
  if (owned_) return owned_.get();
  SSL* ssl = ssl_.get();
  if (!HandshakeComplete() || closed_.load(std::memory_order_acquire) || one_record_per_read_ || keys_moved_ ||
      !read_mark_.set || !write_mark_.set || SSL_version(ssl) != TLS1_3_VERSION || SSL_get_shutdown(ssl) != 0)
    return nullptr;
  // Nothing may be on its way through the library: no write or read in
  // flight, nothing it queued, no part of a record inside it.
  if (writing_ || app_writing_ || reading_ || stash_ || !queued_.empty() || deferred_read_ || eof_ ||
      !in_tally_.AtBoundary() || !out_tally_.AtBoundary())
    return nullptr;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const tlsengine::Suite* suite = cipher ? tlsengine::FindSuite(SSL_CIPHER_get_protocol_id(cipher)) : nullptr;
  if (!suite || !suite->tls13) return nullptr;
  // What the library opened and no read took comes out first.
  std::vector<std::byte> opened;
  while (SSL_pending(ssl) > 0) {
    const size_t at = opened.size();
    opened.resize(at + static_cast<size_t>(SSL_pending(ssl)));
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl, opened.data() + at, opened.size() - at, &n) != 1) return nullptr;
    opened.resize(at + n);
  }
  // The second value is the next record number under the current key: with a base of 3 and 10
  // records counted, it is 7. A wrong number would make the next record fail authentication.
  OwnedRecords::Keys read{read_mark_.secret, in_tally_.records() - read_mark_.base};
  OwnedRecords::Keys write{write_mark_.secret, out_tally_.records() - write_mark_.base};
  // From here on owned_ is set, which switches Read and Write to it. Ciphertext the library has
  // not consumed moves along in in_, ahead of anything still in the socket.
  owned_ = std::make_unique<OwnedRecords>(*suite, read, write, std::move(in_), std::move(opened));
  tlsengine::Wipe(read.secret);
  tlsengine::Wipe(write.secret);
  tlsengine::Wipe(read_mark_.secret);
  tlsengine::Wipe(write_mark_.secret);
  return owned_.get();
}

network::StreamTransform* OpenSSLConn::ReadTransform(network::TcpConn*& socket) {
  socket = network::PlainSocketBelow(*upstream_);
  // Without a plain socket underneath the takeover is not attempted, and the library keeps the
  // records.
  OwnedRecords* records = socket ? TakeRecords() : nullptr;
  return records ? &records->Opener() : nullptr;
}

network::StreamTransform* OpenSSLConn::WriteTransform(network::TcpConn*& socket) {
  socket = network::PlainSocketBelow(*upstream_);
  OwnedRecords* records = socket ? TakeRecords() : nullptr;
  if (!records) return nullptr;
  copy_writes_ = true;
  return &records->Sealer();
}

Task<Result<size_t>> OpenSSLConn::OwnedRead(std::span<std::byte> out) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    auto n = owned_->Open(out);
    // An empty result means that no whole record could be opened yet, so more ciphertext is read;
    // an error or opened bytes end the loop.
    if (!n || *n > 0) co_return n;
    reading_ = true;
    auto got = co_await upstream_->Read(owned_->InputSpace());
    reading_ = false;
    if (!got) co_return got.error();
    owned_->Commit(*got);
  }
}

Task<Error> OpenSSLConn::OwnedWrite(std::span<const std::byte> data) {
  // Records are sealed in the order they go out.
  constexpr size_t kBatch = 4 * tlsengine::kMaxPlaintext;
  std::vector<std::byte> sealed;
  while (!data.empty()) {
    while (writing_) co_await write_waiters_.Wait(GetExecutor());
    // Sealing assigns the record numbers, so it happens only after the writer slot is free, with
    // no suspension before writing_ is set. The batch bounds the sealed copy: data of nine times
    // kMaxPlaintext goes out as four, four and one.
    const size_t part = std::min(data.size(), kBatch);
    sealed.clear();
    owned_->Seal(data.first(part), sealed);
    data = data.subspan(part);
    writing_ = true;
    Error err = co_await upstream_->Write(sealed);
    writing_ = false;
    write_waiters_.WakeAll();
    if (err) co_return err;
  }
  co_return Error{};
}

ConnectionState OpenSSLConn::State() const {
  ConnectionState s;
  SSL* ssl = ssl_.get();
  s.version = static_cast<uint16_t>(SSL_version(ssl));
  s.handshake_complete = HandshakeComplete();
  s.did_resume = SSL_session_reused(ssl) == 1;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) s.cipher_suite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (alpn) s.negotiated_protocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) s.server_name = name;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf) s.peer_certificates.push_back(CertificateDER(leaf));
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      // OpenSSL includes the leaf in the chain on a client but not on a server. Adding it
      // separately and skipping its equal here gives the same leaf-first list for both roles.
      if (leaf && X509_cmp(cert, leaf) == 0) continue;
      s.peer_certificates.push_back(CertificateDER(cert));
    }
  }
  return s;
}

// Returns 1 to accept the peer and 0 to refuse it. A handshake that cannot be traced to its
// connection is refused; a connection without a policy accepts.
int VerifyCallback(X509_STORE_CTX* store_ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  OpenSSLConn* conn = ssl ? OpenSSLConn::FromSSL(ssl) : nullptr;
  if (!conn) return 0;
  const PeerPolicy* policy = conn->Policy();
  if (!policy) return 1;
  Error err = VerifyPeer(*policy, X509_STORE_CTX_get0_cert(store_ctx), X509_STORE_CTX_get0_untrusted(store_ctx));
  if (!err) return 1;
  // The detailed error is left on the connection, where LibraryError finds it after the library
  // has failed the handshake.
  conn->SetVerifyError(std::move(err));
  X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The two pool threads are shared by all callers, so a third job waits for one of them. The
// caller's coroutine stays suspended until its job has run.
Task<void> RunOffThread(std::function<void()> work) {
  // Key generation takes tens of milliseconds; it must not hold an I/O thread.
  static asio::thread_pool pool(2);
  // The work stays in this frame, which lives until the handler resumes it;
  // the initiation is a named local that owns nothing (g++ 12 may destroy a
  // temporary of a co_await expression twice).
  std::function<void()>* job = &work;
  auto initiate = [job](auto handler) {
    asio::post(pool, [job, handler = std::move(handler)]() mutable {
      (*job)();
      *job = nullptr;
      // The job is emptied before this point, while the frame holding it is surely alive. Once the
      // handler is posted the coroutine may resume and end, so `job` must not be touched after
      // that.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

}  // namespace quorlane::tls
