// UTLSConn: a TLS client connection whose ClientHello copies a browser,
// driven by the core's own TLS engine over any stream connection. Records
// are sealed into the engine's output buffer and written from there, and
// opened in place in its input buffer, so the bulk path allocates nothing.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "core/common/context.h"
#include "core/common/tls/client.h"
#include "core/transport/tls/conn.h"

namespace quorlane::tls {

class UTLSConn final : public TLSConn {
 public:
  // `profile` is the hello the engine sends; it is kept alive here because a
  // generated hello belongs to its configuration.
  UTLSConn(network::ConnPtr upstream, std::shared_ptr<const tlsengine::HelloProfile> profile, tlsengine::ClientConfig config);
  ~UTLSConn() override;

  network::Task<Error> HandshakeContext(Context ctx) override;
  bool HandshakeComplete() const override { return handshake_done_ && !handshake_error_; }
  ConnectionState State() const override;
  std::vector<uint8_t> ECHRetryConfigs() const override { return engine_.info().ech_retry_configs; }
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
  // Writes what the engine has queued for the peer. While a write is in
  // flight the engine holds what input queues (it could move the output
  // being written) and a reader goes on reading; a writer waits for the
  // flush to end before it seals more.
  network::Task<Error> Flush();
  network::Task<void> WaitFlushed();
  // Reads more ciphertext from the upstream and hands it to the engine.
  network::Task<Error> Fill();

  network::ConnPtr upstream_;
  std::shared_ptr<const tlsengine::HelloProfile> profile_;
  std::string server_name_;  // the name sent, empty when none
  tlsengine::Client engine_;
  bool flushing_ = false;
  bool handshake_started_ = false;
  bool handshake_done_ = false;
  bool write_closed_ = false;
  Error handshake_error_;
  std::atomic<bool> closed_{false};
  // Wakes coroutines that wait for the handshake or for a flush.
  std::unique_ptr<boost::asio::steady_timer> waiters_;
  network::Task<void> Wait();
  void WakeAll();
};

}  // namespace quorlane::tls
