/*
 * Defers a TCP dial until the first write and makes all other users of the connection wait for its
 * outcome. The first writer claims the dial under the mutex, dials with the mutex released, then
 * records a connection or an error and wakes the waiters. Readers and competing writers sleep on a
 * timer used as an event and look at the shared flags again after each wake. Once the connection
 * exists, calls are forwarded straight to it.
 */
#include "core/transport/dialer/slow_open.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlane::dialer {

namespace asio = boost::asio;

struct SlowOpenConn::State : std::enable_shared_from_this<State> {
  explicit State(network::Executor executor) : event(executor) {
    // With the latest possible expiry, a wait ends in practice only by cancellation. A cancel
    // reaches only waits already pending and leaves no lasting signal, so waiters test the flags
    // before they sleep.
    event.expires_at(asio::steady_timer::time_point::max());
  }
  // Wakes every waiter; runs on the connection's executor.
  void Raise() {
    // The captured pointer keeps the timer alive until the posted cancel has run, even if the
    // connection object is gone by then.
    asio::post(event.get_executor(), [self = shared_from_this()] { self->event.cancel(); });
  }

  mutable std::mutex mu;
  network::ConnPtr conn;
  Error err;
  // Set by the writer that claims the dial and never cleared, so a failed dial is not tried again.
  bool dialing = false;
  // The dial has ended, with either `conn` or `err` set in the same locked section.
  bool created = false;
  bool done = false;
  asio::steady_timer event;
};

namespace {

Error InvalidArgument() { return Error::New("invalid argument"); }

}  // namespace

SlowOpenConn::SlowOpenConn(network::Executor executor, network::SocketDialSettings settings,
                           network::Socksaddr destination)
    : executor_(executor),
      settings_(std::move(settings)),
      destination_(std::move(destination)),
      state_(std::make_shared<State>(executor)) {
  layer_.early = this;
}

network::ConnPtr SlowOpenConn::Current() const {
  std::lock_guard lock(state_->mu);
  return state_->conn;
}

bool SlowOpenConn::NeedHandshakeForWrite() const {
  std::lock_guard lock(state_->mu);
  return !state_->created;
}

network::Task<Result<network::ConnPtr>> SlowOpenConn::Ready() {
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      // After a close, this hides a kept dial error behind the closed-connection error.
      if (state->done && !state->conn) co_return ErrClosed();
      if (state->created) {
        if (state->err) co_return state->err;
        co_return state->conn;
      }
      if (state->done) co_return ErrClosed();
    }
    co_await state->event.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

network::Task<Result<size_t>> SlowOpenConn::Read(std::span<std::byte> out) {
  if (auto conn = Current()) co_return co_await conn->Read(out);
  auto conn = co_await Ready();
  if (!conn) co_return conn.error();
  co_return co_await (*conn)->Read(out);
}

network::Task<Error> SlowOpenConn::WaitReadable() {
  if (auto conn = Current()) co_return co_await conn->WaitReadable();
  auto conn = co_await Ready();
  if (!conn) co_return conn.error();
  co_return co_await (*conn)->WaitReadable();
}

network::Task<Error> SlowOpenConn::Write(std::span<const std::byte> data) {
  if (auto conn = Current()) co_return co_await conn->Write(data);
  auto state = state_;
  for (;;) {
    bool dial = false;
    {
      std::lock_guard lock(state->mu);
      if (state->done && !state->created) co_return ErrClosed();
      if (state->created) break;
      if (!state->dialing) {
        state->dialing = true;
        dial = true;
      }
    }
    if (!dial) {
      // Another first write is dialling: wait for its outcome.
      co_await state->event.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // The dial call's context may have ended by now (it bounded only the
    // call); the connect time-out bounds this dial.
    const Context background = Context::Background();
    // The mutex is not held across this suspension. `data` goes out with the dial, so this writer
    // returns below without writing it again.
    auto made = co_await network::DialTcpFastOpen(background, settings_, destination_, data);
    bool closed_meanwhile = false;
    {
      std::lock_guard lock(state->mu);
      if (made) {
        state->conn = std::move(*made);
        // Copies use the TCP connection directly once it exists.
        layer_.below.store(state->conn.get(), std::memory_order_release);
        layer_.reads_through.store(true, std::memory_order_release);
        layer_.writes_through.store(true, std::memory_order_release);
      } else {
        state->err = made.error();
      }
      state->created = true;
      // Reading `done` in the section that publishes `conn` leaves one side to close it: an
      // earlier Close found no connection, so this writer closes it; a later Close finds it
      // itself.
      closed_meanwhile = state->done;
    }
    if (closed_meanwhile && state->conn) (void)state->conn->Close();
    state->Raise();
    co_return made ? Error{} : made.error();
  }
  Result<network::ConnPtr> conn = co_await Ready();
  if (!conn) co_return conn.error();
  co_return co_await (*conn)->Write(data);
}

Error SlowOpenConn::Close() {
  network::ConnPtr conn;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return {};
    state_->done = true;
    conn = state_->conn;
  }
  if (conn) (void)conn->Close();
  state_->Raise();
  return {};
}

network::Socksaddr SlowOpenConn::LocalAddr() const {
  auto conn = Current();
  return conn ? conn->LocalAddr() : network::Socksaddr();
}

network::Socksaddr SlowOpenConn::RemoteAddr() const {
  auto conn = Current();
  return conn ? conn->RemoteAddr() : network::Socksaddr();
}

Error SlowOpenConn::SetReadDeadline(network::TimePoint at) {
  auto conn = Current();
  return conn ? conn->SetReadDeadline(at) : InvalidArgument();
}

Error SlowOpenConn::SetWriteDeadline(network::TimePoint at) {
  auto conn = Current();
  return conn ? conn->SetWriteDeadline(at) : InvalidArgument();
}

Error SlowOpenConn::CloseWrite() {
  auto conn = Current();
  // Nothing is recorded here, so a first write after this failure still dials.
  if (!conn) return ErrClosed();
  return conn->CloseWrite();
}

}  // namespace quorlane::dialer
