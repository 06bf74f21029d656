// A DNS upstream on a loopback UDP port whose answers a test scripts.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/dns/message.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::dnstest {

using dns::Message;

// An upstream on a loopback UDP port. `script` gives the datagrams sent
// back for each query, at once; the test may send more to a query's
// sender later.
class ScriptedUpstream {
 public:
  using Script = std::function<std::vector<Message>(const Message& query)>;
  explicit ScriptedUpstream(Script script) : script_(std::move(script)), fd_(nettest::BindLoopbackUdp(port_)) {
    timeval tick{0, 20'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] {
      uint8_t buf[4096];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        Message query(buf, buf + n);
        {
          std::lock_guard lock(mu_);
          queries_.push_back(query);
          from_ = from;
        }
        for (const Message& reply : script_(query))
          ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~ScriptedUpstream() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<Message> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  // Sends `reply` to where the last query came from.
  void Send(const Message& reply) {
    sockaddr_in to;
    {
      std::lock_guard lock(mu_);
      to = from_;
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  Script script_;
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Message> queries_;
  sockaddr_in from_{};
};

}  // namespace quorlane::dnstest
