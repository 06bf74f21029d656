// EngineConn: a TLS connection driven by one of the core's own sans-I/O
// engines (the client of UTLSConn, the TLS 1.3 server of EngineServerConn)
// over any stream connection. Records are sealed into the engine's output
// buffer and written from there, and opened in place in its input buffer,
// so the bulk path allocates nothing. A subclass says how its handshake
// begins and what its state reads.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/common/context.h"
#include "core/common/tls/client.h"
#include "core/common/tls/server.h"
#include "core/transport/tls/conn.h"

namespace quorlane::tls {

template <typename Engine>
class EngineConn : public TLSConn {
 public:
  ~EngineConn() override;

  network::Task<Error> HandshakeContext(Context ctx) override;
  bool HandshakeComplete() const override { return handshake_done_ && !handshake_error_; }
  network::Conn* NetConn() const override { return upstream_.get(); }
  // A flow whose peer stops sealing after a record and writes to the
  // connection below instead takes over here: the bytes received past the
  // last record opened are the first of its unsealed bytes. The engine
  // opens a record only once the one before it has been read, so every
  // read keeps to one record already.
  bool CanHandOver() const override { return true; }
  size_t PendingOpened() const override { return engine_.PendingData(); }
  network::Buffer TakeUnread() override;
  void KeepRecordBoundaries() override {}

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

 protected:
  // `read_room`: the least room offered to each upstream read. `keep` is
  // held until the engine is gone (what its configuration points into).
  template <typename Config>
  EngineConn(network::ConnPtr upstream, size_t read_room, std::shared_ptr<const void> keep, Config config)
      : upstream_(std::move(upstream)), keep_(std::move(keep)), engine_(std::move(config)), read_room_(read_room) {
    // Records are sealed here, so copies never look past this layer.
    layer_.below = upstream_.get();
  }

  // The handshake's first step: what the engine sends or takes first.
  virtual network::Task<Error> Begin() = 0;
  // The handshake's outcome as callers see it.
  virtual Error Finished(Error err) { return err; }

  // Writes what the engine has queued for the peer. While a write is in
  // flight the engine holds what input queues (it could move the output
  // being written) and a reader goes on reading; a writer waits for the
  // flush to end before it seals more.
  network::Task<Error> Flush();

  network::ConnPtr upstream_;
  std::shared_ptr<const void> keep_;
  Engine engine_;

 private:
  network::Task<Error> Handshake();
  network::Task<Error> EnsureHandshake();
  network::Task<void> WaitFlushed();
  // Reads more ciphertext from the upstream and hands it to the engine.
  network::Task<Error> Fill();
  // Wakes coroutines that wait for the handshake or for a flush.
  network::Task<void> Wait();
  void WakeAll();

  size_t read_room_;
  bool flushing_ = false;
  bool handshake_started_ = false;
  bool handshake_done_ = false;
  bool write_closed_ = false;
  Error handshake_error_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<boost::asio::steady_timer> waiters_;
};

extern template class EngineConn<tlsengine::Client>;
extern template class EngineConn<tlsengine::Server>;

}  // namespace quorlane::tls
