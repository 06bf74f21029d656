// Routing test peers: a record of close callbacks, the inbound side of one
// UDP flow as a NAT table hands it over, and a UDP echo server.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include "core/adapter/connections.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::nettest {

using network::Socksaddr;

// Records the close callback; the first call completes Wait. The promise is
// set last, with the lock released: the waiting test may destroy the log
// as soon as it is.
struct CloseLog {
  std::mutex mu;
  int calls = 0;
  Error first;
  std::promise<void> done;
  adapter::CloseHandlerFunc Handler() {
    return [this](Error err) {
      bool first_call;
      {
        std::lock_guard lock(mu);
        first_call = ++calls == 1;
        if (first_call) first = err;
      }
      if (first_call) done.set_value();
    };
  }
  bool Wait() { return done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
};

// The inbound side of one UDP flow, as a NAT table hands it over: datagrams
// pushed by the test are read by the manager; replies are recorded.
class FlowConn : public network::PacketConn {
 public:
  explicit FlowConn(network::Executor ex) : ex_(ex), wake_(ex, asio::steady_timer::time_point::max()) {}
  // Thread-safe.
  void Push(std::string payload, Socksaddr destination) {
    asio::post(ex_, [self = std::static_pointer_cast<FlowConn>(shared_from_this()), payload, destination] {
      self->queue_.emplace_back(payload, destination);
      self->wake_.cancel();
    });
  }
  network::Task<Result<Socksaddr>> ReadPacket(network::Buffer& buffer) override {
    while (queue_.empty() && !closed_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (closed_) co_return ErrClosed();
    auto [payload, destination] = queue_.front();
    queue_.pop_front();
    std::memcpy(buffer.FreeSpace().data(), payload.data(), payload.size());
    buffer.Extend(payload.size());
    co_return destination;
  }
  network::Task<Error> WritePacket(network::Buffer& buffer, const Socksaddr& source) override {
    std::lock_guard lock(mu_);
    replies_.emplace_back(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Len()), source);
    if (replies_.size() == 1) first_reply_.set_value();
    co_return Error{};
  }
  Error Close() override {
    asio::post(ex_, [self = std::static_pointer_cast<FlowConn>(shared_from_this())] {
      self->closed_ = true;
      self->wake_.cancel();
    });
    return {};
  }
  Socksaddr LocalAddr() const override { return {}; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return ex_; }

  bool WaitReply() { return first_reply_future_.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }
  std::pair<std::string, Socksaddr> Reply() {
    std::lock_guard lock(mu_);
    return replies_.front();
  }

 private:
  network::Executor ex_;
  asio::steady_timer wake_;
  std::deque<std::pair<std::string, Socksaddr>> queue_;
  bool closed_ = false;
  std::mutex mu_;
  std::vector<std::pair<std::string, Socksaddr>> replies_;
  std::promise<void> first_reply_;
  std::future<void> first_reply_future_ = first_reply_.get_future();
};

// A UDP echo server on 127.0.0.1 in its own thread.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = BindLoopbackUdp(port_);
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n >= 0) ::sendto(fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Socksaddr addr() const { return Socksaddr(asio::ip::make_address("127.0.0.1"), port_); }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorlane::nettest
