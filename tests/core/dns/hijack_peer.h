// A loopback TCP listener and UDP socket whose DNS is hijacked to a
// router, for dig to ask through the hijack path.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/common/network/tcp_conn.h"
#include "core/common/network/udp_conn.h"
#include "core/dns/hijack.h"
#include "tests/core/common/network/net_test_util.h"

namespace quorlane::dnstest {

namespace asio = boost::asio;

class HijackPeer {
 public:
  // The acceptor is bound by the time the body runs, and Accept uses only members set in the
  // initializer list, so spawning it before udp_ exists is sound. `io` is held by reference and
  // must outlive the peer.
  HijackPeer(nettest::IoThread& io, std::shared_ptr<adapter::DNSRouter> router)
      : io_(io), router_(std::move(router)), acceptor_(io.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    // Binding to port 0 lets the system pick a free port, so the real number has to be read back.
    tcp_port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io.io(), Accept(), asio::detached);
    asio::ip::udp::socket socket(io.io(), {asio::ip::make_address("127.0.0.1"), 0});
    // Read before the socket is moved into udp_.
    udp_port_ = socket.local_endpoint().port();
    udp_ = std::make_shared<network::UdpPacketConn>(std::move(socket));
    asio::co_spawn(io.io(), dns::HijackDNSPacket(Context(), router_, udp_, {}, {}, nullptr), asio::detached);
  }
  ~HijackPeer() {
    // Closing runs on the io context, where Accept uses the acceptor, and get() waits for it
    // before Drain. Destroy the peer from another thread, since waiting on the io thread itself
    // would block the posted handler.
    asio::post(io_.io(), asio::use_future([this] {
                 acceptor_.close();
                 (void)udp_->Close();
               }))
        .get();
    io_.Drain();
  }
  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t udp_port() const { return udp_port_; }

 private:
  network::Task<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor fails the pending accept, which ends the loop.
      if (ec) co_return;
      auto conn = network::TcpConn::Make(std::move(socket));
      // Spawned rather than awaited, so one open stream does not hold up the next accept.
      asio::co_spawn(io_.io(), dns::HijackDNSStream(Context(), router_, conn, {}, nullptr), asio::detached);
    }
  }
  nettest::IoThread& io_;
  std::shared_ptr<adapter::DNSRouter> router_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t tcp_port_ = 0, udp_port_ = 0;
  std::shared_ptr<network::UdpPacketConn> udp_;
};

}  // namespace quorlane::dnstest
