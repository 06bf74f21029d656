// The client's view of its connection while its TLS client runs the
// handshake: what the TLS client reads is looked at (each version its own
// way, in `Read`), and once the handshake is over the tap is cut off, so
// the TLS object left behind can neither write nor close the connection.
#pragma once

#include "core/common/network/conn.h"

namespace quorlane::shadowtls {

class HandshakeTapConn : public network::WrapperConn {
 public:
  explicit HandshakeTapConn(network::ConnPtr conn) : WrapperConn(std::move(conn)) {
    layer_.reads_through = false;
    layer_.writes_through = false;
  }
  network::Task<Error> Write(std::span<const std::byte> data) override {
    if (detached_) co_return Error{};
    co_return co_await upstream_->Write(data);
  }
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    if (detached_) co_return Error{};
    co_return co_await upstream_->WriteBuffers(data);
  }
  Error Close() override { return detached_ ? Error{} : upstream_->Close(); }
  Error SetReadDeadline(network::TimePoint at) override { return detached_ ? Error{} : upstream_->SetReadDeadline(at); }
  Error SetWriteDeadline(network::TimePoint at) override {
    return detached_ ? Error{} : upstream_->SetWriteDeadline(at);
  }
  bool CanCloseWrite() const override { return false; }
  virtual void Detach() { detached_ = true; }

 protected:
  bool detached_ = false;
};

}  // namespace quorlane::shadowtls
