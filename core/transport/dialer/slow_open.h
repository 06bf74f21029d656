// TCP Fast Open for the default dialer: a dial returns at once a
// connection that opens the real one at the first write, carrying the
// written bytes in the opening handshake. Nothing leaves the machine
// before that write.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "core/common/context.h"
#include "core/common/network/socket_dial.h"

namespace quorlane::dialer {

class SlowOpenConn final : public network::Conn, public network::EarlyConn {
 public:
  SlowOpenConn(network::Executor executor, network::SocketDialSettings settings, network::Socksaddr destination);

  // Before the first write: waits until it has dialled or the connection
  // is closed.
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  // The first write dials; a failed dial is kept and every later read and
  // write reports it.
  network::Task<Error> Write(std::span<const std::byte> data) override;
  network::Task<Error> WaitReadable() override;
  Error Close() override;
  // Empty until the connection exists.
  network::Socksaddr LocalAddr() const override;
  network::Socksaddr RemoteAddr() const override;
  // Fail with "invalid argument" and set nothing until the connection exists.
  Error SetReadDeadline(network::TimePoint at) override;
  Error SetWriteDeadline(network::TimePoint at) override;
  network::Executor GetExecutor() const override { return executor_; }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override;
  // The first payload must be written before anything can be read.
  bool NeedHandshakeForWrite() const override;

 private:
  struct State;
  // The TCP connection, or none before the dial; never waits.
  network::ConnPtr Current() const;
  // Waits until the dial has ended or the connection was closed; the kept
  // dial error, or the closed-connection error.
  network::Task<Result<network::ConnPtr>> Ready();

  network::Executor executor_;
  network::SocketDialSettings settings_;
  network::Socksaddr destination_;
  std::shared_ptr<State> state_;
};

}  // namespace quorlane::dialer
