// A client stream whose WebSocket handshake waits for the first write, so
// that up to "max_early_data" bytes of it travel inside the request.
#pragma once

#include "core/transport/v2ray/websocket/client.h"
#include "core/transport/v2ray/websocket/conn.h"

namespace quorlane::v2ray::websocket {

// Must be held by a shared_ptr, since Close calls shared_from_this to keep the object alive until
// its work has run on executor_. FirstWrite sets either conn_ or err_, once, and neither is reset
// afterwards.
class EarlyWebsocketConn final : public network::Conn, public network::EarlyConn {
 public:
  EarlyWebsocketConn(std::shared_ptr<Client> client, Context ctx, network::Executor executor)
      : client_(std::move(client)), ctx_(std::move(ctx)), executor_(std::move(executor)) {
    layer_.early = this;
  }

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override;
  network::Task<Error> WaitReadable() override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return conn_ ? conn_->LocalAddr() : network::Socksaddr{}; }
  network::Socksaddr RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : network::Socksaddr{}; }
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint at) override;
  network::Executor GetExecutor() const override { return executor_; }
  // Stays true while the dial is running, until FirstWrite has stored conn_.
  bool NeedHandshakeForWrite() const override { return !conn_; }

 private:
  network::Task<Error> FirstWrite(std::span<const std::byte> data);

  std::shared_ptr<Client> client_;
  Context ctx_;
  network::Executor executor_;
  network::ConnPtr conn_;
  // Result of a failed dial, handed to later reads and writes; the dial is not repeated.
  Error err_;
  // True while one FirstWrite is dialling; other writers wait on created_ until it is cleared.
  bool creating_ = false;
  bool closed_ = false;
  Waiters created_;
  // Kept because a deadline can be set before conn_ exists; FirstWrite then passes it on.
  network::TimePoint read_deadline_ = network::kNoDeadline;
  network::TimePoint write_deadline_ = network::kNoDeadline;
};

}  // namespace quorlane::v2ray::websocket
