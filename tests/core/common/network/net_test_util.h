// Helpers for tests over real loopback sockets: an io thread, blocking
// POSIX peers, descriptor counting and a loopback dialer.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound.h"
#include "core/common/network/splice.h"
#include "core/common/network/tcp_conn.h"
#include "core/common/network/udp_conn.h"

namespace quorlane::nettest {

namespace asio = boost::asio;

// One io_context run by one thread for the whole test.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()) {
    // Make the reactor open its descriptors now, so descriptor counts taken
    // in tests see only what the test itself opens.
    asio::ip::udp::socket warm(io_);
    warm.open(asio::ip::udp::v4());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IoThread() {
    TrimPools();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  network::Executor executor() { return io_.get_executor(); }

  // Runs a coroutine on the io thread and waits for its result.
  template <typename F>
  auto Run(F&& make) {
    return asio::co_spawn(io_, std::forward<F>(make)(), asio::use_future).get();
  }
  // Waits until everything posted so far has run.
  void Drain() {
    for (int i = 0; i < 3; ++i) asio::post(io_, asio::use_future).get();
  }
  void TrimPools() {
    Run([]() -> network::Task<void> {
      network::TrimPipePool();
      network::TrimBufferPool();
      co_return;
    });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Runs a coroutine whose result type has no empty state (a Result) on the
// io thread and waits for it.
template <typename F>
auto Await(IoThread& io, F&& make) {
  using T = typename decltype(make())::value_type;
  std::optional<T> out;
  io.Run([&]() -> network::Task<void> { out.emplace(co_await make()); });
  return std::move(*out);
}

inline std::string ListFds() {
  std::string out;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (auto* e = readdir(d)) {
      char target[256] = {0};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) > 0) out += std::string(e->d_name) + "=" + target + " ";
    }
    closedir(d);
  }
  return out;
}

inline int CountFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// A blocking TCP listener on 127.0.0.1.
class PosixListener {
 public:
  PosixListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4096);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PosixListener() { ::close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  network::Socksaddr addr() const { return network::Socksaddr(asio::ip::make_address("127.0.0.1"), port_); }
  // Waits up to 5 s; -1 on time-out.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline int PosixConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until end of stream, waiting at most `limit` for each chunk.
// Returns false when a wait ran out (the peer's FIN did not arrive).
inline bool ReadToEnd(int fd, std::string& out, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// How a peer's stream ended: 0 end of stream, an errno (ECONNRESET for a
// reset), or -1 when nothing came within `limit`. Data before the end is
// read and dropped.
inline int EndOf(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) return errno;
  }
}

// A UDP socket bound to 127.0.0.1 on a free port; sets `port`.
inline int BindLoopbackUdp(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

inline std::string Pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A connected pair of TcpConns on the io thread: (accepted, dialed).
inline std::pair<network::ConnPtr, int> AcceptOne(IoThread& io, asio::ip::tcp::acceptor& acceptor, int client_fd) {
  (void)client_fd;
  auto conn = io.Run([&]() -> network::Task<network::ConnPtr> {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_return network::TcpConn::Make(std::move(socket));
  });
  return {conn, client_fd};
}

// An outbound that dials loopback sockets directly.
class LoopbackOutbound : public adapter::Outbound {
 public:
  std::string Type() const override { return "direct"; }
  std::string Tag() const override { return "direct"; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  std::vector<std::string> Dependencies() const override { return {}; }
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string network,
                                                      network::Socksaddr destination) override {
    Record(destination);
    if (fail) co_return Error::New("connection refused by test");
    if (network::IsUDPNetwork(network)) {
      auto conn = network::DialUdp(co_await asio::this_coro::executor, destination);
      if (!conn.ok()) co_return conn.error();
      co_return Wrap(std::move(*conn));
    }
    auto conn = co_await network::DialTcp(ctx, destination);
    if (!conn.ok()) co_return conn.error();
    co_return Wrap(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr destination) override {
    Record(destination);
    if (fail) co_return Error::New("connection refused by test");
    auto conn = network::ListenUdp(co_await asio::this_coro::executor,
                                   network::Socksaddr(asio::ip::make_address("127.0.0.1"), 0));
    if (!conn.ok()) co_return conn.error();
    co_return WrapPacket(std::move(*conn));
  }

  // Destinations asked for so far; streams and datagrams may be dialled on
  // different I/O threads at once.
  std::vector<network::Socksaddr> Dialed() const {
    std::lock_guard lock(dialed_mu_);
    return dialed_;
  }
  void ClearDialed() {
    std::lock_guard lock(dialed_mu_);
    dialed_.clear();
  }

  bool fail = false;
  std::function<network::ConnPtr(network::ConnPtr)> wrap;
  std::function<network::PacketConnPtr(network::PacketConnPtr)> wrap_packet;

 private:
  void Record(const network::Socksaddr& destination) {
    std::lock_guard lock(dialed_mu_);
    dialed_.push_back(destination);
  }
  network::ConnPtr Wrap(network::ConnPtr conn) { return wrap ? wrap(std::move(conn)) : conn; }
  network::PacketConnPtr WrapPacket(network::PacketConnPtr conn) {
    return wrap_packet ? wrap_packet(std::move(conn)) : conn;
  }

  mutable std::mutex dialed_mu_;
  std::vector<network::Socksaddr> dialed_;
};

}  // namespace quorlane::nettest
