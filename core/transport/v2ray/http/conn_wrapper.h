// The write guard of a stream served inside an HTTP/2 or HTTP/3 request
// handler: once the handler is done with it (CloseWrapper), writes fail
// with the closed error while reads go on until the stream closes. The
// streams below outlive their handler, so a write already under way when
// the guard closes finishes safely on them; the flag alone keeps later
// ones out, with no lock on the way.
#pragma once

#include <atomic>

#include "core/common/network/conn.h"

namespace quorlane::v2ray::http {

class HTTP2ConnWrapper final : public network::WrapperConn {
 public:
  explicit HTTP2ConnWrapper(network::ConnPtr inner) : WrapperConn(std::move(inner)) {
    // Writes must pass the guard.
    layer_.writes_through = false;
  }
  network::Task<Error> Write(std::span<const std::byte> data) override {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    co_return co_await upstream_->Write(data);
  }
  network::Task<Error> WriteBuffers(std::span<const boost::asio::const_buffer> data) override {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    co_return co_await upstream_->WriteBuffers(data);
  }
  void CloseWrapper() { closed_.store(true, std::memory_order_release); }
  Error Close() override {
    CloseWrapper();
    return upstream_->Close();
  }
  bool WrapperClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace quorlane::v2ray::http
