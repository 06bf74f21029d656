// The idle-memory figure of the peer-racing benchmarks: a loopback peer
// that answers or holds connections, and the resident memory that idle
// connections through a tunnel add.
#pragma once

#include <poll.h>

#include <atomic>
#include <thread>

#include "bench/peers.h"

namespace bench {

// Answers each connection's first byte and closes it, one at a time; or,
// with `hold`, keeps every accepted connection open.
class Peer {
 public:
  explicit Peer(bool hold) : hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4096);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (hold_) {
          held_.push_back(c);
          accepted_++;
          continue;
        }
        char b;
        if (read(c, &b, 1) == 1) (void)!write(c, &b, 1);
        close(c);
      }
    });
  }
  ~Peer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  void Release() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    held_.clear();
  }

 private:
  bool hold_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The resident memory of another process.
inline long ProcessRssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// KiB per idle connection opened through `port` to `hold`, as `rss` sees it.
template <typename F>
inline double IdleMemory(uint16_t port, Peer& hold, int count, F rss) {
  long before = rss();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(port);
    char b = 'x';
    if (fd >= 0 && write(fd, &b, 1) == 1) fds.push_back(fd);
  }
  for (int i = 0; i < 500 && hold.accepted() < count; ++i) usleep(10000);
  usleep(200000);
  long after = rss();
  bool all = hold.accepted() >= count;
  for (int fd : fds) close(fd);
  return all ? static_cast<double>(after - before) / count : -1;
}

}  // namespace bench
