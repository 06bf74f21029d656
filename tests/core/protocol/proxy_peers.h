// Real proxy peers for the SOCKS and HTTP tests: microsocks and tinyproxy
// started on free loopback ports, and a loopback echo server behind them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/common/network/net_test_util.h"
#include "tests/core/experimental/clashapi/spawn.h"
#include "tests/support/free_port.h"

namespace quorlane::proxytest {

// Runs a coroutine that returns a Result on the io thread and waits for it.
template <typename F>
auto RunResult(nettest::IoThread& io, F&& make) {
  using R = typename decltype(make())::value_type;
  return std::move(*io.Run([&]() -> network::Task<std::optional<R>> { co_return co_await make(); }));
}

// A loopback port for TCP and UDP that no other test takes: an inbound may
// listen on either or both.
inline uint16_t FreePort() { return testutil::FreePort(); }

// Waits until something accepts on the port (at most 5 s).
inline bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = nettest::PosixConnect(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Echoes every TCP connection until the peer ends it; one thread per
// connection, all joined at destruction.
class EchoServer {
 public:
  // `http`: answer each request with 200 and its request line as the body,
  // then close, so HTTP clients finish at once.
  explicit EchoServer(bool http = false) : http_(http) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int fd = ::accept4(listener_fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        workers_.emplace_back([fd, this] {
          char buf[16384];
          while (!stop_) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 50) != 1) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::string got(buf, static_cast<size_t>(n));
            if (http_) {
              std::string body = got.substr(0, got.find("\r\n"));
              nettest::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body);
              break;
            }
            if (!nettest::WriteAll(fd, got)) break;
          }
          ::close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    ::close(fd_);
  }
  network::Socksaddr addr() const { return network::Socksaddr(boost::asio::ip::make_address("127.0.0.1"), port_); }
  uint16_t port() const { return port_; }

 private:
  int listener_fd() const { return fd_; }
  static int Listen(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  }
  bool http_;
  uint16_t port_ = 0;
  int fd_ = Listen(port_);
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A peer program running until the test ends.
struct Peer {
  std::unique_ptr<clashapi::testing::Child> child;
  uint16_t port = 0;
  explicit operator bool() const { return child != nullptr; }
};

inline Peer StartMicrosocks(const std::string& user = "", const std::string& password = "") {
  Peer peer;
  peer.port = FreePort();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(peer.port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  peer.child = std::make_unique<clashapi::testing::Child>(argv);
  if (!WaitListening(peer.port)) peer.child.reset();
  return peer;
}

// tinyproxy in the foreground with a configuration in `dir`.
inline Peer StartTinyproxy(const std::string& dir, const std::string& user = "", const std::string& password = "") {
  Peer peer;
  peer.port = FreePort();
  std::string conf = dir + "/tinyproxy.conf";
  {
    std::ofstream out(conf);
    out << "Port " << peer.port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n"
        << "LogLevel Critical\n";
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
  }
  peer.child = std::make_unique<clashapi::testing::Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
  if (!WaitListening(peer.port)) peer.child.reset();
  return peer;
}

}  // namespace quorlane::proxytest
