// The ICMP relay of the direct route: echo requests of one TUN flow are
// sent from a socket of this machine (an unprivileged ICMP datagram socket,
// or a raw one where those are not allowed), prepared with the same socket
// settings as the direct outbound's TCP dials (interface binding and mark,
// the auto-detected ones included, so the relay's own echoes never come
// back into the device); echo replies are turned back into IP packets to
// the client and written into the device. It closes after its idle
// time-out.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/adapter/direct_route.h"
#include "core/common/network/conn.h"
#include "core/common/network/socket_dial.h"
#include "core/protocol/tun/wire/packet.h"

namespace quorlane::tun {

class IcmpRelay final : public adapter::DirectRouteDestination, public std::enable_shared_from_this<IcmpRelay> {
 public:
  // `settings`: its hook chain and local address are applied; the hooks
  // see the network name "icmp4" or "icmp6".
  static Result<std::shared_ptr<IcmpRelay>> Open(const network::Executor& executor,
                                                 const network::Socksaddr::Address& destination,
                                                 const network::SocketDialSettings& settings,
                                                 std::shared_ptr<adapter::DirectRouteContext> route_context,
                                                 std::chrono::nanoseconds timeout);
  IcmpRelay(const network::Executor& executor, int fd, bool raw, const network::Socksaddr::Address& destination,
            std::shared_ptr<adapter::DirectRouteContext> route_context, std::chrono::nanoseconds timeout);
  ~IcmpRelay() override;

  Error WritePacket(std::span<const uint8_t> packet) override;
  bool IsClosed() const override { return closed_.load(); }
  void Close() override;

 private:
  network::Task<void> ReadTask(std::shared_ptr<IcmpRelay> self);
  void Reply(uint8_t* icmp, size_t len);

  boost::asio::posix::stream_descriptor socket_;
  boost::asio::steady_timer idle_;
  bool raw_;
  bool v6_;
  IPBytes destination_;
  std::shared_ptr<adapter::DirectRouteContext> route_context_;
  std::chrono::nanoseconds timeout_;
  std::atomic<bool> closed_{false};
  // The client's address and echo identifier, from its last request; read
  // by the reply task on the same thread.
  IPBytes client_{};
  uint16_t client_id_ = 0;
  // Requests leave with an identifier of ours: a datagram socket's own, or
  // on a raw socket the client's masked, never the client's itself. The
  // pinging program, which sees every reply of the machine on a raw socket
  // of its own, then never takes our replies for its own, nor we the
  // replies we write into the device.
  uint16_t socket_id_ = 0;
  uint16_t raw_id_mask_ = 0;
  std::chrono::steady_clock::time_point last_{};
  std::array<uint8_t, 65536 + 40> reply_;  // the reply task's packet
};

}  // namespace quorlane::tun
