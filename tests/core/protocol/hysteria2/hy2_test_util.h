// Fixtures for Hysteria2 between our own ends on loopback: a dialer that
// opens connected UDP sockets and notes the ports it dialled, a server
// handler that echoes streams and datagrams and notes what it was handed,
// and the test PKI.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/common/network/udp_conn.h"
#include "core/protocol/hysteria2/wire/client.h"
#include "core/protocol/hysteria2/wire/server.h"
#include "tests/core/transport/quic/quic_test_util.h"

namespace quorlane::hy2test {

using network::Task;
namespace asio = boost::asio;

class LoopbackDialer final : public network::Dialer {
 public:
  Task<Result<network::ConnPtr>> DialContext(Context, std::string, network::Socksaddr destination) override {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex);
    s.open(asio::ip::udp::v4());
    boost::system::error_code ec;
    s.connect(destination.UdpEndpoint(), ec);
    if (ec) co_return Error::New(ec.message());
    {
      std::lock_guard lock(mu_);
      ports_.push_back(destination.Port());
    }
    co_return network::ConnPtr(network::UdpConn::Make(std::move(s)));
  }
  Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }
  std::vector<uint16_t> Ports() {
    std::lock_guard lock(mu_);
    return ports_;
  }

 private:
  std::mutex mu_;
  std::vector<uint16_t> ports_;
};

// Streams are echoed (port 1 is refused with "refused here"); datagrams
// come back from the address they were sent to. A handler of either
// Hysteria version's server, which carries its user as `UserOf` reads it.
template <class Handler, std::optional<int> (*UserOf)(const Context&)>
class EchoHandlerFor final : public Handler {
 public:
  void NewStream(Context ctx, network::ConnPtr stream, network::Socksaddr, network::Socksaddr destination) override {
    Note(ctx, destination);
    network::SpawnConnectionTask(stream->GetExecutor(), [](network::ConnPtr s, uint16_t port) -> Task<void> {
      auto* reporter = network::FindReporter(*s);
      if (port == 1) {
        if (reporter) (void)co_await reporter->ReportHandshakeFailure(Error::New("refused here"));
        co_return;
      }
      if (reporter) (void)co_await reporter->ReportHandshakeSuccess({});
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n) break;
        if (co_await s->Write(std::span(buf).first(*n))) break;
      }
      (void)s->CloseWrite();
    }(stream, destination.Port()));
  }
  void NewPacketFlow(Context ctx, network::PacketConnPtr flow, network::Socksaddr,
                     network::Socksaddr destination) override {
    Note(ctx, destination);
    network::SpawnConnectionTask(flow->GetExecutor(), [](network::PacketConnPtr f) -> Task<void> {
      network::Buffer b = network::Buffer::Get(network::kLargeBufferSize);
      for (;;) {
        b.Reset(network::kPacketHeadroom);
        auto from = co_await f->ReadPacket(b);
        if (!from) break;
        if (co_await f->WritePacket(b, *from)) break;
      }
    }(flow));
  }
  std::vector<std::pair<int, std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Note(const Context& ctx, const network::Socksaddr& destination) {
    auto user = UserOf(ctx);
    std::lock_guard lock(mu_);
    seen_.emplace_back(user ? *user : -1, destination.String());
  }
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> seen_;
};

using EchoHandler = EchoHandlerFor<hysteria2::ServerHandler, hysteria2::UserFromContext>;

// Writes `data` and reads the echo back at the same time.
inline Task<Result<std::string>> EchoThrough(network::ConnPtr conn, const std::string& data) {
  auto ex = co_await asio::this_coro::executor;
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  std::optional<Result<std::string>> read;
  network::SpawnConnectionTask(ex, [](network::ConnPtr c, std::optional<Result<std::string>>& out) -> Task<void> {
    out.emplace(co_await quictest::ReadAll(*c));
  }(conn, read));
  if (Error err = co_await conn->Write(std::as_bytes(std::span(data)))) co_return err;
  (void)conn->CloseWrite();
  asio::steady_timer wait(ex);
  while (!read) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_return std::move(*read);
}

// Stands for the server's port range: datagrams to any of its ports reach
// the server from a socket of that port's own, and answers come back
// through the port they went in by (as a DNAT rule would make it).
class PortRange {
 public:
  PortRange(network::Socksaddr server, int count) : server_(std::move(server)) {
    for (int i = 0; i < count; ++i) {
      Hop h;
      h.front = nettest::BindLoopbackUdp(h.port);
      uint16_t ignored = 0;
      h.back = nettest::BindLoopbackUdp(ignored);
      hops_.push_back(h);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~PortRange() {
    stop_ = true;
    thread_.join();
    for (auto& h : hops_) {
      ::close(h.front);
      ::close(h.back);
    }
  }
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> out;
    for (const auto& h : hops_) out.push_back(h.port);
    return out;
  }
  // Ports that carried datagrams from the client.
  size_t PortsUsed() const {
    size_t n = 0;
    for (const auto& h : hops_) n += h.used.load() ? 1 : 0;
    return n;
  }

 private:
  struct Hop {
    uint16_t port = 0;
    int front = -1, back = -1;
    sockaddr_storage client{};
    socklen_t client_len = 0;
    std::atomic<bool> used{false};
    Hop() = default;
    Hop(const Hop& o) : port(o.port), front(o.front), back(o.back) {}
  };
  void Run() {
    sockaddr_storage server{};
    socklen_t server_len = 0;
    {
      auto ep = server_.UdpEndpoint();
      std::memcpy(&server, ep.data(), ep.size());
      server_len = static_cast<socklen_t>(ep.size());
    }
    std::vector<pollfd> fds;
    for (auto& h : hops_) {
      fds.push_back({h.front, POLLIN, 0});
      fds.push_back({h.back, POLLIN, 0});
    }
    static thread_local char buf[65536];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        Hop& h = hops_[i / 2];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        if (i % 2 == 0) {
          h.client = from;
          h.client_len = len;
          h.used = true;
          ::sendto(h.back, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&server), server_len);
        } else if (h.client_len) {
          ::sendto(h.front, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&h.client), h.client_len);
        }
      }
    }
  }
  network::Socksaddr server_;
  std::vector<Hop> hops_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorlane::hy2test
