#include "core/transport/tls/utls_conn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/network/task_group.h"

namespace quorlane::tls {

namespace asio = boost::asio;
using network::Task;

namespace {

// Plaintext sealed per flush: a few records, so one upstream write carries
// them and the output buffer stays small.
constexpr size_t kSealChunk = 4 * tlsengine::kMaxPlaintext;
// Room offered to the upstream read: a whole TLS 1.2 record at least.
constexpr size_t kReadRoom = tlsengine::kMaxCiphertext12 + 5;

std::span<const std::byte> AsBytes(tlsengine::ByteSpan s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

UTLSConn::UTLSConn(network::ConnPtr upstream, std::shared_ptr<const tlsengine::HelloProfile> profile,
                   tlsengine::ClientConfig config)
    : upstream_(std::move(upstream)), profile_(std::move(profile)), server_name_(config.server_name), engine_([&] {
        config.profile = profile_.get();
        return std::move(config);
      }()) {
  // Records are sealed here, so copies never look past this layer.
  layer_.below = upstream_.get();
}

UTLSConn::~UTLSConn() = default;

Task<void> UTLSConn::Wait() {
  if (!waiters_) waiters_ = std::make_unique<asio::steady_timer>(GetExecutor(), asio::steady_timer::time_point::max());
  co_await waiters_->async_wait(asio::as_tuple(asio::use_awaitable));
}

void UTLSConn::WakeAll() {
  if (waiters_) waiters_->cancel();
}

Task<void> UTLSConn::WaitFlushed() {
  while (flushing_) co_await Wait();
}

Task<Error> UTLSConn::Flush() {
  co_await WaitFlushed();
  Error err;
  flushing_ = true;
  while (!engine_.Output().empty()) {
    auto out = engine_.Output();
    // Input is processed meanwhile; what it queues waits aside.
    engine_.HoldOutput();
    err = co_await upstream_->Write(AsBytes(out));
    if (!err) engine_.Consume(out.size());
    engine_.ReleaseOutput();
    if (err) break;
  }
  flushing_ = false;
  WakeAll();
  co_return err;
}

Task<Error> UTLSConn::Fill() {
  Error err = co_await upstream_->WaitReadable();
  if (err) co_return err;
  auto room = engine_.ReadBuffer(kReadRoom);
  auto n = co_await upstream_->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(room.data()), room.size()));
  if (!n.ok()) co_return n.error();
  err = engine_.Commit(*n);
  // A fatal alert or a reply (KeyUpdate) is queued for the peer; a flush
  // under way writes it when its write is done.
  Error sent = flushing_ ? Error{} : co_await Flush();
  co_return err ? err : sent;
}

Task<Error> UTLSConn::Handshake() {
  if (Error err = engine_.Start()) co_return err;
  while (!engine_.handshake_done()) {
    if (Error err = co_await Flush()) co_return err;
    if (Error err = co_await Fill()) {
      if (err.Is(ErrEOF())) co_return Wrap("tls: handshake", ErrEOF());
      co_return err;
    }
  }
  co_return co_await Flush();
}

Task<Error> UTLSConn::EnsureHandshake() {
  while (handshake_started_ && !handshake_done_) co_await Wait();
  if (handshake_done_) co_return handshake_error_;
  handshake_started_ = true;
  Error err = co_await Handshake();
  const auto& info = engine_.info();
  if (err && info.ech_offered && !info.ech_accepted && err.Text() == tlsengine::kEchRejected) {
    err = Error::Annotated(err.Text(), ErrECHRejected());
  }
  handshake_error_ = err;
  handshake_done_ = true;
  WakeAll();
  co_return err;
}

Task<Error> UTLSConn::HandshakeContext(Context ctx) {
  if (handshake_done_) co_return handshake_error_;
  if (ctx.Done()) co_return Wrap("tls: handshake", ctx.Err());
  Context::Clock::time_point deadline;
  const bool has_deadline = ctx.Deadline(&deadline);
  if (has_deadline) {
    (void)upstream_->SetReadDeadline(deadline);
    (void)upstream_->SetWriteDeadline(deadline);
  }
  // An ended context stops the handshake through the upstream's deadlines.
  auto active = std::make_shared<bool>(true);
  std::weak_ptr<network::Conn> weak = upstream_;
  auto registration = ctx.OnDone([active, weak, executor = GetExecutor()] {
    asio::post(executor, [active, weak] {
      auto conn = weak.lock();
      if (!*active || !conn) return;
      auto now = std::chrono::steady_clock::now();
      (void)conn->SetReadDeadline(now);
      (void)conn->SetWriteDeadline(now);
    });
  });
  Error err = co_await EnsureHandshake();
  *active = false;
  registration.Release();
  (void)upstream_->SetReadDeadline(network::kNoDeadline);
  (void)upstream_->SetWriteDeadline(network::kNoDeadline);
  if (err && ctx.Done()) co_return Wrap("tls: handshake", ctx.Err());
  if (err && has_deadline && std::chrono::steady_clock::now() >= deadline)
    co_return Wrap("tls: handshake", ErrDeadlineExceeded());
  co_return err;
}

Task<Result<size_t>> UTLSConn::Read(std::span<std::byte> out) {
  if (Error err = co_await EnsureHandshake()) co_return err;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    // Reading does not wait for a write under way: the peer may be
    // waiting for us to read before it takes more of that write.
    auto n = engine_.Read(tlsengine::MutableByteSpan(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    if (!n.ok()) {
      if (!flushing_) (void)co_await Flush();  // the alert telling the peer why
      co_return n.error();
    }
    if (!flushing_ && !engine_.Output().empty()) {
      if (Error err = co_await Flush()) co_return err;
    }
    if (*n > 0) co_return *n;
    if (engine_.peer_closed()) co_return ErrEOF();
    if (Error err = co_await Fill()) co_return err;
  }
}

Task<Error> UTLSConn::Write(std::span<const std::byte> data) {
  if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (write_closed_) co_return ErrClosed();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  do {
    const size_t n = std::min(kSealChunk, data.size() - at);
    co_await WaitFlushed();
    if (n) {
      if (Error err = engine_.Write(tlsengine::ByteSpan(p + at, n))) co_return err;
    }
    if (Error err = co_await Flush()) co_return err;
    at += n;
  } while (at < data.size());
  co_return Error{};
}

Error UTLSConn::Close() {
  closed_.store(true, std::memory_order_release);
  return upstream_->Close();
}

Error UTLSConn::CloseWrite() {
  if (!HandshakeComplete()) return upstream_->CloseWrite();
  if (write_closed_) return {};
  write_closed_ = true;
  auto self = std::static_pointer_cast<UTLSConn>(shared_from_this());
  auto finish = [](std::shared_ptr<UTLSConn> self) -> Task<void> {
    co_await self->WaitFlushed();
    self->engine_.Close();
    if (!co_await self->Flush()) (void)self->upstream_->CloseWrite();
  };
  network::SpawnConnectionTask(GetExecutor(), finish(std::move(self)));
  return {};
}

ConnectionState UTLSConn::State() const {
  ConnectionState s;
  const auto& info = engine_.info();
  s.version = info.version;
  s.handshake_complete = HandshakeComplete();
  s.cipher_suite = info.cipher_suite;
  s.negotiated_protocol = info.alpn;
  s.server_name = server_name_;
  s.peer_certificates.assign(info.peer_certificates.begin(), info.peer_certificates.end());
  s.ech_accepted = info.ech_accepted;
  return s;
}

}  // namespace quorlane::tls
