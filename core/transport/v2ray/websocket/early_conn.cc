/*
 * Puts off the dial until there is something to send. Until conn_ is set, Write and WriteBuffers
 * go through FirstWrite, which dials, stores conn_ or err_ and wakes the coroutines parked on
 * created_. A Read that comes before the first write therefore waits until a write or Close
 * arrives.
 */
#include "core/transport/v2ray/websocket/early_conn.h"

#include <boost/asio/dispatch.hpp>

namespace quorlane::v2ray::websocket {

network::Task<Error> EarlyWebsocketConn::FirstWrite(std::span<const std::byte> data) {
  // A second writer waits for the first one's handshake.
  while (creating_) co_await created_.Wait(executor_);
  if (conn_) co_return co_await conn_->Write(data);
  if (err_) co_return err_;
  if (closed_) co_return ErrClosed();
  // Set before the dial suspends, so that a writer running meanwhile waits in the loop above
  // instead of dialling again.
  creating_ = true;
  size_t early = std::min<size_t>(data.size(), client_->MaxEarlyData());
  auto conn = co_await client_->DialEarly(ctx_, data.first(early));
  // With 3000 bytes and a limit of 2048, 2048 go with the dial and 952 follow here. conn_ is still
  // unset, so no other write can slip between the two parts.
  if (conn && early < data.size()) {
    if (Error err = co_await (*conn)->Write(data.subspan(early))) {
      (void)(*conn)->Close();
      conn = err;
    }
  }
  // Close may have run during the dial, when there was no conn_ for it to close.
  if (conn && closed_) {
    (void)(*conn)->Close();
    conn = ErrClosed();
  }
  if (conn) {
    conn_ = std::move(*conn);
    // The layer below is the WebSocket stream once it exists.
    layer_.below.store(conn_.get(), std::memory_order_release);
    if (read_deadline_ != network::kNoDeadline) (void)conn_->SetReadDeadline(read_deadline_);
    if (write_deadline_ != network::kNoDeadline) (void)conn_->SetWriteDeadline(write_deadline_);
  } else {
    err_ = conn.error();
  }
  creating_ = false;
  created_.WakeAll();
  co_return err_;
}

network::Task<Error> EarlyWebsocketConn::Write(std::span<const std::byte> data) {
  if (conn_) co_return co_await conn_->Write(data);
  co_return co_await FirstWrite(data);
}

network::Task<Error> EarlyWebsocketConn::WriteBuffers(std::span<const boost::asio::const_buffer> data) {
  if (conn_) co_return co_await conn_->WriteBuffers(data);
  // Joined so that early data can span several buffers; the vector stays in this coroutine's frame
  // until FirstWrite ends.
  std::vector<std::byte> joined;
  for (const auto& b : data) {
    auto* p = static_cast<const std::byte*>(b.data());
    joined.insert(joined.end(), p, p + b.size());
  }
  co_return co_await FirstWrite(joined);
}

network::Task<Result<size_t>> EarlyWebsocketConn::Read(std::span<std::byte> out) {
  while (!conn_ && !err_ && !closed_) co_await created_.Wait(executor_);
  if (conn_) co_return co_await conn_->Read(out);
  co_return err_ ? err_ : ErrClosed();
}

network::Task<Error> EarlyWebsocketConn::WaitReadable() {
  while (!conn_ && !err_ && !closed_) co_await created_.Wait(executor_);
  if (conn_) co_return co_await conn_->WaitReadable();
  // A failed dial or a closed stream gives no error here; the Read that follows reports it.
  co_return Error{};
}

Error EarlyWebsocketConn::Close() {
  // Readers waiting for the handshake are released on the stream's executor.
  boost::asio::dispatch(executor_, [self = std::static_pointer_cast<EarlyWebsocketConn>(shared_from_this())] {
    self->closed_ = true;
    if (self->conn_) (void)self->conn_->Close();
    // During a dial the waking is left to FirstWrite, which checks closed_ first.
    if (!self->creating_) self->created_.WakeAll();
  });
  return {};
}

Error EarlyWebsocketConn::SetReadDeadline(network::TimePoint at) {
  read_deadline_ = at;
  return conn_ ? conn_->SetReadDeadline(at) : Error{};
}

Error EarlyWebsocketConn::SetWriteDeadline(network::TimePoint at) {
  write_deadline_ = at;
  return conn_ ? conn_->SetWriteDeadline(at) : Error{};
}

}  // namespace quorlane::v2ray::websocket
