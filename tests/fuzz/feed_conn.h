// Connections for fuzz targets. FeedConn's reads return the input in
// pieces whose lengths the input itself sets (each piece is led by one
// byte, giving 1 + byte % `modulus`), writes are dropped, and the end of
// the input is the end of the stream; SinkConn is what it shares with the
// targets' own connections.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/common/network/conn.h"

namespace quorlane::fuzzing {

// What every connection of the fuzz targets shares: writes are dropped
// (refused once closed), addresses are empty and deadlines ignored.
class SinkConn : public network::Conn {
 public:
  explicit SinkConn(network::Executor executor) : executor_(executor) {}
  network::Task<Error> Write(std::span<const std::byte>) override {
    if (closed_) co_return ErrClosed();
    co_return Error{};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

 protected:
  bool closed_ = false;

 private:
  network::Executor executor_;
};

class FeedConn final : public SinkConn {
 public:
  FeedConn(network::Executor executor, std::span<const std::byte> input, unsigned modulus)
      : SinkConn(executor), input_(input), modulus_(modulus) {}
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (closed_ || input_.empty()) co_return ErrEOF();
    size_t piece = 1 + static_cast<uint8_t>(input_[0]) % modulus_;
    input_ = input_.subspan(1);
    size_t n = std::min({piece, out.size(), input_.size()});
    if (n == 0) co_return ErrEOF();
    std::memcpy(out.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return n;
  }

 private:
  std::span<const std::byte> input_;
  unsigned modulus_;
};

}  // namespace quorlane::fuzzing
