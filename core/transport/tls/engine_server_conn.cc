#include "core/transport/tls/engine_server_conn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/network/task_group.h"

namespace quorlane::tls {

namespace asio = boost::asio;
using network::Task;

namespace {

constexpr size_t kServerSealChunk = 4 * tlsengine::kMaxPlaintext;
constexpr size_t kServerReadRoom = tlsengine::kMaxCiphertext13 + 5;

std::span<const std::byte> EngineBytes(tlsengine::ByteSpan s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

EngineServerConn::EngineServerConn(network::ConnPtr upstream, tlsengine::ServerConfig config,
                                   std::vector<uint8_t> received)
    : upstream_(std::move(upstream)), engine_(std::move(config)), received_(std::move(received)) {
  layer_.below = upstream_.get();
}

EngineServerConn::~EngineServerConn() = default;

Task<void> EngineServerConn::Wait() {
  if (!waiters_) waiters_ = std::make_unique<asio::steady_timer>(GetExecutor(), asio::steady_timer::time_point::max());
  co_await waiters_->async_wait(asio::as_tuple(asio::use_awaitable));
}

void EngineServerConn::WakeAll() {
  if (waiters_) waiters_->cancel();
}

Task<void> EngineServerConn::WaitFlushed() {
  while (flushing_) co_await Wait();
}

Task<Error> EngineServerConn::Flush() {
  co_await WaitFlushed();
  Error err;
  flushing_ = true;
  while (!engine_.Output().empty()) {
    auto out = engine_.Output();
    // Input is processed meanwhile; what it queues waits aside.
    engine_.HoldOutput();
    err = co_await upstream_->Write(EngineBytes(out));
    if (!err) engine_.Consume(out.size());
    engine_.ReleaseOutput();
    if (err) break;
  }
  flushing_ = false;
  WakeAll();
  co_return err;
}

Task<Error> EngineServerConn::Fill() {
  if (Error err = co_await upstream_->WaitReadable()) co_return err;
  auto room = engine_.ReadBuffer(kServerReadRoom);
  auto n = co_await upstream_->Read(std::span<std::byte>(reinterpret_cast<std::byte*>(room.data()), room.size()));
  if (!n.ok()) co_return n.error();
  Error err = engine_.Commit(*n);
  // A flush under way writes what the input queued once its write is done.
  Error sent = flushing_ ? Error{} : co_await Flush();
  co_return err ? err : sent;
}

Task<Error> EngineServerConn::Handshake() {
  if (!received_.empty()) {
    Error err = engine_.Feed(received_);
    received_.clear();
    received_.shrink_to_fit();
    Error sent = co_await Flush();
    if (err) co_return err;
    if (sent) co_return sent;
  }
  while (!engine_.handshake_done()) {
    if (Error err = co_await Fill()) {
      if (err.Is(ErrEOF())) co_return Wrap("tls: handshake", ErrEOF());
      co_return err;
    }
  }
  co_return co_await Flush();
}

Task<Error> EngineServerConn::EnsureHandshake() {
  while (handshake_started_ && !handshake_done_) co_await Wait();
  if (handshake_done_) co_return handshake_error_;
  handshake_started_ = true;
  Error err = co_await Handshake();
  handshake_error_ = err;
  handshake_done_ = true;
  WakeAll();
  co_return err;
}

Task<Error> EngineServerConn::HandshakeContext(Context ctx) {
  if (handshake_done_) co_return handshake_error_;
  if (ctx.Done()) co_return Wrap("tls: handshake", ctx.Err());
  co_return co_await EnsureHandshake();
}

Task<Result<size_t>> EngineServerConn::Read(std::span<std::byte> out) {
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

Task<Error> EngineServerConn::Write(std::span<const std::byte> data) {
  if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
  if (Error err = co_await EnsureHandshake()) co_return err;
  if (write_closed_) co_return ErrClosed();
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  do {
    const size_t n = std::min(kServerSealChunk, data.size() - at);
    co_await WaitFlushed();
    if (n) {
      if (Error err = engine_.Write(tlsengine::ByteSpan(p + at, n))) co_return err;
    }
    if (Error err = co_await Flush()) co_return err;
    at += n;
  } while (at < data.size());
  co_return Error{};
}

Error EngineServerConn::Close() {
  closed_.store(true, std::memory_order_release);
  return upstream_->Close();
}

Error EngineServerConn::CloseWrite() {
  if (!HandshakeComplete()) return upstream_->CloseWrite();
  if (write_closed_) return {};
  write_closed_ = true;
  auto self = std::static_pointer_cast<EngineServerConn>(shared_from_this());
  auto finish = [](std::shared_ptr<EngineServerConn> self) -> Task<void> {
    co_await self->WaitFlushed();
    self->engine_.Close();
    if (!co_await self->Flush()) (void)self->upstream_->CloseWrite();
  };
  network::SpawnConnectionTask(GetExecutor(), finish(std::move(self)));
  return {};
}

ConnectionState EngineServerConn::State() const {
  ConnectionState s;
  const auto& info = engine_.info();
  s.version = HandshakeComplete() ? 0x0304 : 0;
  s.handshake_complete = HandshakeComplete();
  s.cipher_suite = info.cipher_suite;
  s.negotiated_protocol = info.alpn;
  s.server_name = info.server_name;
  s.ech_accepted = info.ech_accepted;
  return s;
}

}  // namespace quorlane::tls
