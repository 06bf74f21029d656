// EngineServerConn: a TLS 1.3 server connection on the core's own engine
// over any stream connection, for servers that answer the ClientHello
// themselves (REALITY's authenticated clients). Bytes already read from the
// client (the ClientHello a caller inspected) are handed over first.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/common/context.h"
#include "core/common/tls/server.h"
#include "core/transport/tls/conn.h"

namespace quorlane::tls {

class EngineServerConn final : public TLSConn {
 public:
  EngineServerConn(network::ConnPtr upstream, tlsengine::ServerConfig config, std::vector<uint8_t> received);
  ~EngineServerConn() override;

  network::Task<Error> HandshakeContext(Context ctx) override;
  bool HandshakeComplete() const override { return handshake_done_ && !handshake_error_; }
  ConnectionState State() const override;
  network::Conn* NetConn() const override { return upstream_.get(); }

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override;
  network::Task<Error> Write(std::span<const std::byte> data) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return upstream_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return upstream_->RemoteAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return upstream_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return upstream_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return upstream_->GetExecutor(); }
  bool CanCloseWrite() const override { return upstream_->CanCloseWrite(); }
  // Sends close_notify, then ends the upstream's write direction.
  Error CloseWrite() override;

 private:
  network::Task<Error> Handshake();
  network::Task<Error> EnsureHandshake();
  // Writes what the engine queued. While a write is in flight the engine
  // holds what input queues, so reading goes on; a writer waits.
  network::Task<Error> Flush();
  network::Task<void> WaitFlushed();
  network::Task<Error> Fill();
  network::Task<void> Wait();
  void WakeAll();

  network::ConnPtr upstream_;
  tlsengine::Server engine_;
  std::vector<uint8_t> received_;
  bool flushing_ = false;
  bool handshake_started_ = false;
  bool handshake_done_ = false;
  bool write_closed_ = false;
  Error handshake_error_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<boost::asio::steady_timer> waiters_;
};

}  // namespace quorlane::tls
