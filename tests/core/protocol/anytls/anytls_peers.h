// What the AnyTLS tests share: a TCP relay that records what the client
// side sends, the TLS record sizes in such a recording, and a UDP echo.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/common/network/net_test_util.h"

namespace quorlane::anytlstest {

// Relays every connection to `target` and keeps, per connection, the
// bytes its client sent.
class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t target) : target_(target) {
    // The 50 ms poll timeout lets the accept loop notice stop_ without anything having to wake it.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        int server = nettest::PosixConnect(target_);
        size_t index;
        {
          std::lock_guard lock(mu_);
          // The index is the order of acceptance, so Sent()[0] belongs to the first connection.
          // Pump keeps the index and not a reference, because a later emplace_back may move the
          // strings.
          index = sent_.size();
          sent_.emplace_back();
        }
        workers_.emplace_back([this, client, server, index] { Pump(client, server, index); });
      }
    });
  }
  ~RecordingRelay() {
    stop_ = true;
    // The accept thread is joined first because it alone adds to workers_; after that the vector
    // can be walked without a lock.
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::vector<std::string> Sent() {
    // Returns a copy, since the pumps may still be appending.
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  // One thread carries both directions. End of stream or an error on either side closes both
  // sockets, so a half-closed connection is not kept alive.
  void Pump(int client, int server, size_t index) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        // Client bytes are recorded before they are forwarded, so whatever the server has answered
        // to is already in the recording.
        if (i == 0) {
          std::lock_guard lock(mu_);
          sent_[index].append(buf, static_cast<size_t>(n));
        }
        if (!nettest::WriteAll(i == 0 ? server : client, std::string(buf, static_cast<size_t>(n)))) done = true;
      }
      if (done) break;
    }
    ::close(client);
    ::close(server);
  }

  uint16_t target_;
  nettest::PosixListener listener_;
  std::mutex mu_;
  std::vector<std::string> sent_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// The lengths of the application-data records (type 23) in a recording
// of TLS records.
inline std::vector<size_t> ApplicationRecordLengths(const std::string& bytes) {
  std::vector<size_t> out;
  size_t at = 0;
  // A record starts with five bytes: the type, two of version and a big-endian length. Length
  // bytes 01 5E give 350. A record counts once its header is complete, even if its body is cut
  // off, and the step past the end then stops the loop.
  while (at + 5 <= bytes.size()) {
    auto type = static_cast<uint8_t>(bytes[at]);
    size_t length = static_cast<uint8_t>(bytes[at + 3]) << 8 | static_cast<uint8_t>(bytes[at + 4]);
    if (type == 23) out.push_back(length);
    at += 5 + length;
  }
  return out;
}

// Echoes every datagram on a loopback port to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = nettest::BindLoopbackUdp(port_);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // An empty datagram gets no reply.
        if (n > 0) (void)::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    // The thread has to be finished before its descriptor is closed.
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorlane::anytlstest
