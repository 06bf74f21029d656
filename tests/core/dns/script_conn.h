// A stream that delivers fixed bytes in pieces of a chosen size and then
// ends; writes are dropped. For readers of peer input (tests and fuzzers).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "core/common/network/conn.h"

namespace quorlane::dnstest {

class ScriptConn final : public network::Conn {
 public:
  ScriptConn(network::Executor executor, std::string data, size_t piece)
      : executor_(std::move(executor)), data_(std::move(data)), piece_(piece) {}
  network::Task<Result<size_t>> Read(std::span<std::byte> out) override {
    if (at_ == data_.size()) co_return ErrEOF();
    size_t n = std::min({out.size(), piece_, data_.size() - at_});
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  network::Task<Error> Write(std::span<const std::byte>) override { co_return Error{}; }
  Error Close() override { return {}; }
  network::Socksaddr LocalAddr() const override { return {}; }
  network::Socksaddr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

 private:
  network::Executor executor_;
  std::string data_;
  size_t at_ = 0;
  size_t piece_;
};

}  // namespace quorlane::dnstest
