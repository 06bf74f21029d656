// A UDP flow of the TUN stack: the datagrams of one source and destination
// pair as a packet connection. The packet path queues what the device
// gives; replies are written back into the device as IP packets, built
// around the payload with one gathered write. A flow lives on the stack's
// packet thread and closes after its idle time-out.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>

#include "core/common/network/conn.h"
#include "core/protocol/tun/tcp_nat.h"

namespace quorlane::tun {

inline constexpr size_t kUdpFlowQueue = 64;

class UdpFlow final : public network::PacketConn {
 public:
  using Clock = std::chrono::steady_clock;
  UdpFlow(network::Executor executor, int fd, const FlowKey& key, size_t mtu, std::chrono::nanoseconds timeout,
          std::function<void(const FlowKey&)> on_close);

  // The packet path: one datagram; false when the queue is full (dropped).
  bool Push(std::span<const uint8_t> payload);

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return destination_; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

  // Writes `payload` into the device as a datagram from `from` to `to`.
  static Error WriteDatagram(int fd, size_t mtu, const network::Socksaddr& from, const network::Socksaddr& to,
                             std::span<const std::byte> payload);

 private:
  network::Executor executor_;
  int fd_;
  FlowKey key_;
  network::Socksaddr source_;
  network::Socksaddr destination_;
  size_t mtu_;
  std::chrono::nanoseconds timeout_;
  std::function<void(const FlowKey&)> on_close_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, network::Buffer)> queue_;
  boost::asio::steady_timer idle_;
  Clock::time_point last_;
  bool closed_ = false;
};

}  // namespace quorlane::tun
