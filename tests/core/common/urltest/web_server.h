// A small loopback web server for URL tests: it answers every request with
// a fixed status after a set wait, remembers the request lines and counts
// how many connections it held at once.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::urltest_testing {

class WebServer {
 public:
  explicit WebServer(int status = 204, std::chrono::milliseconds wait = {}) : status_(status), wait_(wait) {
    accept_ = std::thread([this] {
      while (!stop_) {
        int fd = listener_.Accept();
        if (fd < 0) continue;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        handlers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~WebServer() {
    stop_ = true;
    ::close(nettest::PosixConnect(listener_.port()));  // wakes the accept loop
    accept_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : handlers_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  uint16_t port() const { return listener_.port(); }
  std::string URL(const std::string& path = "/generate_204") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  void SetStatus(int status) { status_ = status; }
  void SetWait(std::chrono::milliseconds wait) { wait_ = wait; }
  // Answers wait (before the wait above) until `n` requests have been in
  // flight at once, or ten seconds: a client that keeps `n` going reaches
  // `n` however slowly its connections come.
  void SetHold(int n) { hold_ = n; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int MaxConcurrent() const { return max_concurrent_; }

 private:
  void Serve(int fd) {
    int now = ++concurrent_;
    for (int seen = max_concurrent_; now > seen && !max_concurrent_.compare_exchange_weak(seen, now);) {
    }
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (!stop_ && !head.empty()) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head.substr(0, head.find("\r\n")));
      }
      // Waits in small steps so that the server's end is not held up.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
           !stop_ && max_concurrent_ < hold_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      for (auto until = std::chrono::steady_clock::now() + wait_.load(); !stop_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A request stops counting before its answer leaves: the client may
    // begin its next one as soon as it has the answer.
    --concurrent_;
    if (!stop_ && !head.empty())
      nettest::WriteAll(fd, "HTTP/1.1 " + std::to_string(status_.load()) +
                                " Status\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
  }

  nettest::PosixListener listener_;
  std::atomic<int> status_;
  std::atomic<std::chrono::milliseconds> wait_;
  std::atomic<int> hold_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> concurrent_{0};
  std::atomic<int> max_concurrent_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::string> requests_;
  std::list<std::thread> handlers_;
  std::thread accept_;
};

}  // namespace quorlane::urltest_testing
