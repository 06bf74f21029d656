// A client-side relay for the peer-racing benchmarks: a loopback listener
// whose connections leave through an outbound to one target, as the router
// hands a user's connection to a gateway; and a logger that drops all.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/common/network/tcp_conn.h"
#include "core/common/log/logger.h"
#include "core/route/conn.h"

namespace bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace quorlane;

inline network::Socksaddr Loopback(uint16_t port) {
  return network::Socksaddr(asio::ip::make_address("127.0.0.1"), port);
}

class QuietLogger final : public log::ContextLogger {
 public:
  bool Wants(log::Level) const override { return false; }
  void Log(const Context&, log::Level, std::string_view) override {}
};

// The client side: a listener whose connections leave through `outbound`
// to `target`, as the router hands a user's connection to the gateway.
class ClientRelay {
 public:
  ClientRelay(network::DialerPtr outbound, uint16_t target)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        guard_(io_.get_executor()),
        outbound_(std::move(outbound)) {
    md_.EditIdentity().network = constant::Network::kTCP;
    md_.destination = Loopback(target);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClientRelay() {
    asio::post(io_, [this] { acceptor_.close(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  network::Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = network::TcpConn::Make(std::move(socket));
      asio::co_spawn(io_, manager_.NewConnection(Context::Background(), outbound_, conn, md_), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  route::ConnectionManager manager_;
  network::DialerPtr outbound_;
  adapter::InboundContext md_;
  std::thread thread_;
};

}  // namespace bench
