// A TLS connection that hands every operation to the connection it holds
// once its own handshake step has set one; until then the addresses,
// deadlines and executor are those of the raw connection. The REALITY
// client and server wrap the engine's connections this way.
#pragma once

#include "core/transport/tls/conn.h"

namespace quorlane::tls {

class ForwardingTLSConn : public TLSConn {
 public:
  bool HandshakeComplete() const override { return inner_ && inner_->HandshakeComplete(); }
  ConnectionState State() const override { return inner_ ? inner_->State() : ConnectionState{}; }
  network::Conn* NetConn() const override { return raw_.get(); }
  // The records are those of the connection held.
  bool CanHandOver() const override { return inner_ && inner_->CanHandOver(); }
  size_t PendingOpened() const override { return inner_ ? inner_->PendingOpened() : 0; }
  network::Buffer TakeUnread() override { return inner_ ? inner_->TakeUnread() : network::Buffer{}; }
  void KeepRecordBoundaries() override {
    if (inner_) inner_->KeepRecordBoundaries();
  }
  network::Conn* RecordConn() const override { return inner_ ? inner_->RecordConn() : raw_.get(); }

  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (!inner_) co_return Error::New("tls: handshake not done");
    co_return co_await inner_->Read(out);
  }
  network::Task<Error> Write(std::span<const std::byte> data) override {
    if (!inner_) co_return Error::New("tls: handshake not done");
    co_return co_await inner_->Write(data);
  }
  network::Task<Error> WaitReadable() override {
    if (!inner_) co_return Error{};
    co_return co_await inner_->WaitReadable();
  }
  Error Close() override { return inner_ ? inner_->Close() : raw_->Close(); }
  network::Socksaddr LocalAddr() const override { return raw_->LocalAddr(); }
  network::Socksaddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetReadDeadline(network::TimePoint at) override { return raw_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override { return raw_->SetWriteDeadline(at); }
  network::Executor GetExecutor() const override { return raw_->GetExecutor(); }
  bool CanCloseWrite() const override { return true; }
  // Ends the whole connection: the protocols above expect no half-close
  // of these connections.
  Error CloseWrite() override { return Close(); }

 protected:
  explicit ForwardingTLSConn(network::ConnPtr raw) : raw_(std::move(raw)) { layer_.below = raw_.get(); }
  // Makes `inner` the connection everything goes to, and lets copies read
  // and write it directly.
  void Adopt(TLSConnPtr inner) {
    inner_ = std::move(inner);
    layer_.below = inner_.get();
  }
  void PassThrough() {
    layer_.reads_through = true;
    layer_.writes_through = true;
  }

  network::ConnPtr raw_;
  TLSConnPtr inner_;
};

}  // namespace quorlane::tls
