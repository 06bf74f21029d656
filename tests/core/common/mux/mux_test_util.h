// Our multiplex client and server on loopback: a server that hands every
// accepted connection to the multiplex router (over the proxy tests'
// direct router), a dialer that reaches it whatever the destination, and
// connected pairs for driving sessions directly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <mutex>
#include <vector>

#include "core/common/network/task_group.h"
#include "core/common/network/tcp_conn.h"
#include "core/transport/mux/options.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/protocol/proxy_peers.h"
#include "tests/core/protocol/test_router.h"

namespace quorlane::muxtest {

namespace asio = boost::asio;

class MuxServer {
 public:
  MuxServer(nettest::IoThread& io, bool padding)
      : acceptor_(io.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        router_(std::make_shared<mux::Router>(direct_, logger_, padding)) {
    asio::co_spawn(io.io(), AcceptLoop(), asio::detached);
  }
  ~MuxServer() {
    asio::post(acceptor_.get_executor(), asio::use_future).get();
    asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    asio::post(acceptor_.get_executor(), asio::use_future).get();
    sessions_.StopAll();
    EXPECT_TRUE(sessions_.Wait()) << "a multiplex session outlived its server";
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  proxytest::DirectRouter& direct() { return *direct_; }
  testing::CaptureLogger& logger() { return *logger_; }

 private:
  network::Task<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = network::TcpConn::Make(std::move(socket));
      adapter::InboundContext metadata;
      metadata.EditIdentity().source = conn->RemoteAddr();
      metadata.destination = mux::Destination();
      // Each connection is a session of the server's, as an inbound runs it.
      auto session = [](std::shared_ptr<mux::Router> router, network::ConnPtr conn,
                        adapter::InboundContext metadata) -> network::Task<void> {
        (void)co_await router->RouteStream(Context::Background(), std::move(conn), std::move(metadata));
      };
      network::ConnPtr stop = conn;
      sessions_.Spawn(conn->GetExecutor(), session(router_, conn, std::move(metadata)),
                      [stop] { (void)stop->Close(); });
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<proxytest::DirectRouter> direct_ = std::make_shared<proxytest::DirectRouter>();
  std::shared_ptr<testing::CaptureLogger> logger_ = std::make_shared<testing::CaptureLogger>();
  std::shared_ptr<mux::Router> router_;
  network::TaskGroup sessions_;
};

// Dials the server's port for every stream it is asked for.
class PortDialer final : public network::Dialer {
 public:
  explicit PortDialer(uint16_t port) : port_(port) {}
  network::Task<Result<network::ConnPtr>> DialContext(Context ctx, std::string, network::Socksaddr) override {
    ++dials;
    auto conn = co_await network::DialTcp(ctx, network::Socksaddr(asio::ip::make_address("127.0.0.1"), port_));
    if (!conn) co_return conn.error();
    {
      std::lock_guard lock(mu_);
      dialed_.push_back(*conn);
    }
    co_return network::ConnPtr(std::move(*conn));
  }
  network::Task<Result<network::PacketConnPtr>> ListenPacket(Context, network::Socksaddr) override {
    co_return network::ErrUnsupported();
  }
  // Whether every connection it dialed is gone (closed and let go by all).
  bool AllReleased() {
    std::lock_guard lock(mu_);
    for (const auto& c : dialed_)
      if (!c.expired()) return false;
    return true;
  }
  std::atomic<int> dials{0};

 private:
  uint16_t port_;
  std::mutex mu_;
  std::vector<std::weak_ptr<network::Conn>> dialed_;
};

// A connected pair of loopback TCP connections: (accepted, dialed).
inline std::pair<network::ConnPtr, network::ConnPtr> ConnPair(nettest::IoThread& io) {
  return io.Run([&]() -> network::Task<std::pair<network::ConnPtr, network::ConnPtr>> {
    asio::ip::tcp::acceptor acceptor(io.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto dialed = co_await network::DialTcp(
        Context::Background(),
        network::Socksaddr(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()));
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    co_return std::pair<network::ConnPtr, network::ConnPtr>{network::TcpConn::Make(std::move(socket)),
                                                            network::ConnPtr(std::move(*dialed))};
  });
}

inline const char* Name(mux::Protocol p) {
  switch (p) {
    case mux::Protocol::kSmux:
      return "smux";
    case mux::Protocol::kYamux:
      return "yamux";
    default:
      return "h2mux";
  }
}

}  // namespace quorlane::muxtest
