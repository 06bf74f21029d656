/*
 * Drives a sans-I/O TLS engine over a stream connection with coroutines. Read pulls ciphertext
 * from the upstream into the engine and returns the plaintext it opens; Write seals plaintext into
 * the engine's output, which Flush sends upstream. Both run the handshake first if nobody has, and
 * callers that arrive meanwhile wait for its one result. Apart from the atomic closed flag, the
 * state they share carries no lock, so the coroutines of one connection must not run in parallel.
 */
#include "core/transport/tls/engine_conn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/network/task_group.h"

namespace quorlane::tls {

namespace asio = boost::asio;
using network::Task;

namespace {

// Plaintext sealed per flush: a few records, so one upstream write carries
// them and the output buffer stays small.
constexpr size_t kEngineSealChunk = 4 * tlsengine::kMaxPlaintext;

std::span<const std::byte> EngineOutput(tlsengine::ByteSpan s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

template <typename Engine>
EngineConn<Engine>::~EngineConn() = default;

template <typename Engine>
Task<void> EngineConn<Engine>::Wait() {
  // The timer never expires by itself, so a wait ends when WakeAll cancels it, and as_tuple keeps
  // that cancel from being thrown. Handshake and flush waiters share the timer, which is why
  // callers test their condition again in a loop.
  if (!waiters_) waiters_ = std::make_unique<asio::steady_timer>(GetExecutor(), asio::steady_timer::time_point::max());
  co_await waiters_->async_wait(asio::as_tuple(asio::use_awaitable));
}

template <typename Engine>
void EngineConn<Engine>::WakeAll() {
  if (waiters_) waiters_->cancel();
}

template <typename Engine>
Task<void> EngineConn<Engine>::WaitFlushed() {
  while (flushing_) co_await Wait();
}

template <typename Engine>
Task<Error> EngineConn<Engine>::Flush() {
  co_await WaitFlushed();
  Error err;
  // Nothing suspends between seeing the flag clear and setting it here, so of several waiters
  // woken together one goes on and the others wait again.
  flushing_ = true;
  while (!engine_.Output().empty()) {
    auto out = engine_.Output();
    // Input is processed meanwhile; what it queues waits aside.
    engine_.HoldOutput();
    err = co_await upstream_->Write(EngineOutput(out));
    // Output leaves the engine only once the upstream has taken it. The loop then looks again, as
    // input handled during the write may have queued more.
    if (!err) engine_.Consume(out.size());
    engine_.ReleaseOutput();
    if (err) break;
  }
  // Reached after a failed write too; otherwise waiters would sleep forever.
  flushing_ = false;
  WakeAll();
  co_return err;
}

template <typename Engine>
Task<Error> EngineConn<Engine>::Fill() {
  if (Error err = co_await upstream_->WaitReadable()) co_return err;
  auto room = engine_.ReadBuffer(read_room_);
  auto n = co_await upstream_->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(room.data()), room.size()));
  if (!n.ok()) co_return n.error();
  Error err = engine_.Commit(*n);
  // A fatal alert or a reply (KeyUpdate) is queued for the peer; a flush
  // under way writes it when its write is done.
  Error sent;
  if (!flushing_) sent = co_await Flush();
  // The engine's error is returned only after the flush, so its alert goes out first, and it takes
  // precedence over an error of that flush.
  if (err) co_return err;
  co_return sent;
}

template <typename Engine>
Task<Error> EngineConn<Engine>::Handshake() {
  if (Error err = co_await Begin()) co_return err;
  while (!engine_.handshake_done()) {
    // What is queued must go out before waiting for input, or both sides could wait for each
    // other.
    if (Error err = co_await Flush()) co_return err;
    if (Error err = co_await Fill()) {
      if (err.Is(ErrEOF())) co_return Wrap("tls: handshake", ErrEOF());
      co_return err;
    }
  }
  co_return co_await Flush();
}

template <typename Engine>
Task<Error> EngineConn<Engine>::EnsureHandshake() {
  while (handshake_started_ && !handshake_done_) co_await Wait();
  // The outcome is stored once and given to every later caller; a failed handshake is not tried
  // again.
  if (handshake_done_) co_return handshake_error_;
  handshake_started_ = true;
  Error err = co_await Handshake();
  handshake_error_ = Finished(std::move(err));
  handshake_done_ = true;
  WakeAll();
  co_return handshake_error_;
}

template <typename Engine>
Task<Error> EngineConn<Engine>::HandshakeContext(Context ctx) {
  // A finished handshake reports its outcome even when ctx has ended since.
  if (handshake_done_) co_return handshake_error_;
  if (ctx.Done()) co_return Wrap("tls: handshake", ctx.Err());
  HandshakeBound bound(ctx, upstream_);
  Error err = co_await EnsureHandshake();
  co_return bound.Finish(std::move(err));
}

template <typename Engine>
network::Buffer EngineConn<Engine>::TakeUnread() {
  const tlsengine::ByteSpan rest = engine_.TakeUnread();
  if (rest.empty()) return {};
  // The span does not own its bytes, so they are copied into a buffer that does.
  return network::Buffer::Copy(EngineOutput(rest));
}

template <typename Engine>
Task<Result<size_t>> EngineConn<Engine>::Read(std::span<std::byte> out) {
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
    // Checked only when no plaintext is left, so data that came before the peer's close is
    // delivered first.
    if (engine_.peer_closed()) co_return ErrEOF();
    if (Error err = co_await Fill()) co_return err;
  }
}

template <typename Engine>
Task<Error> EngineConn<Engine>::Write(std::span<const std::byte> data) {
  if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (write_closed_) co_return ErrClosed();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  // The body runs once even for empty data, which seals nothing but still flushes. Data of 10 *
  // kMaxPlaintext goes out in chunks of 4, 4 and 2 times that size.
  do {
    const size_t n = std::min(kEngineSealChunk, data.size() - at);
    co_await WaitFlushed();
    if (n) {
      if (Error err = engine_.Write(tlsengine::ByteSpan(p + at, n))) co_return err;
    }
    if (Error err = co_await Flush()) co_return err;
    at += n;
  } while (at < data.size());
  co_return Error{};
}

template <typename Engine>
Error EngineConn<Engine>::Close() {
  // Set before the upstream closes, so later calls return ErrClosed without touching it. No
  // close_notify is sent on this path.
  closed_.store(true, std::memory_order_release);
  return upstream_->Close();
}

template <typename Engine>
Error EngineConn<Engine>::CloseWrite() {
  if (!HandshakeComplete()) return upstream_->CloseWrite();
  if (write_closed_) return {};
  // Set before the task runs, so a Write that starts from now on is refused and a second call does
  // nothing.
  write_closed_ = true;
  // The task holds its own reference, because the caller may drop the connection before
  // close_notify is written.
  auto self = std::static_pointer_cast<EngineConn>(shared_from_this());
  auto finish = [](std::shared_ptr<EngineConn> self) -> Task<void> {
    co_await self->WaitFlushed();
    self->engine_.Close();
    if (!co_await self->Flush()) (void)self->upstream_->CloseWrite();
  };
  network::SpawnConnectionTask(GetExecutor(), finish(std::move(self)));
  return {};
}

// The header declares these instantiations extern, so another engine type needs a line in both
// places.
template class EngineConn<tlsengine::Client>;
template class EngineConn<tlsengine::Server>;

}  // namespace quorlane::tls
