// A UDP flow of the TUN stack: the datagrams of one source and destination
// pair as a packet connection. The packet path queues what the device
// gives, without a lock or an allocation per datagram; replies are written
// back into the device as IP packets, built around the payload with one
// gathered write. A flow runs on an I/O thread of its own choosing, apart
// from the packet thread that feeds it, and closes after its idle time-out.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <memory>

#include "core/adapter/direct_route.h"
#include "core/common/network/conn.h"
#include "core/protocol/tun/datagram_pool.h"
#include "core/protocol/tun/tcp_nat.h"

namespace quorlane::tun {

// Datagrams a flow holds before it drops new ones; a power of two.
inline constexpr uint32_t kUdpFlowQueue = 1024;

// A descriptor of the device of its own, for the tasks that write replies
// into it from other threads; closed when the last of them lets go.
class DeviceWriter final : public adapter::DirectRouteContext {
 public:
  // `vnet_len`: the offload header the device expects before each packet
  // (0 for none); packets built here need nothing of it, so it is zeros.
  DeviceWriter(int fd, size_t vnet_len) : fd_(fd), vnet_len_(vnet_len) {}
  ~DeviceWriter() override;
  Error WritePacket(std::span<const uint8_t> packet) override;
  // One packet written from a header and a payload apart.
  Error WriteParts(std::span<const uint8_t> head, std::span<const std::byte> payload) const;
  // One packet behind an offload header of the device's own length.
  Error WriteOffloaded(std::span<const uint8_t> offload, std::span<const uint8_t> packet) const;
  size_t OffloadLen() const { return vnet_len_; }
  int Fd() const { return fd_; }

 private:
  int fd_;
  size_t vnet_len_;
};

class UdpFlow final : public network::PacketConn {
 public:
  using Clock = std::chrono::steady_clock;
  UdpFlow(network::Executor executor, std::shared_ptr<DeviceWriter> device, std::shared_ptr<DatagramPool> pool,
          const FlowKey& key, size_t mtu, std::chrono::nanoseconds timeout,
          std::function<void(const FlowKey&)> on_close);
  ~UdpFlow() override;

  // The packet thread only: queues a copy of one datagram received at
  // `now`; false when the queue is full (the datagram is dropped).
  bool Push(std::span<const uint8_t> payload, Clock::time_point now);

  network::Task<Result<network::Socksaddr>> ReadPacket(network::Buffer& buffer) override;
  network::Task<Error> WritePacket(network::Buffer& buffer, const network::Socksaddr& destination) override;
  Error Close() override;
  network::Socksaddr LocalAddr() const override { return destination_; }
  Error SetReadDeadline(network::TimePoint) override { return {}; }
  Error SetWriteDeadline(network::TimePoint) override { return {}; }
  network::Executor GetExecutor() const override { return executor_; }

  // Writes `payload` into the device as a datagram from `from` to `to`.
  static Error WriteDatagram(const DeviceWriter& device, size_t mtu, const network::Socksaddr& from,
                             const network::Socksaddr& to, std::span<const std::byte> payload);

 private:
  // The queue is a ring that the packet thread fills and the flow's thread
  // empties; a reader with nothing to read waits on `wake_`, whose deadline
  // is also the idle time-out, and the packet thread cancels that wait when
  // it queues something.
  std::shared_ptr<UdpFlow> Self() { return std::static_pointer_cast<UdpFlow>(shared_from_this()); }
  Datagram* Pop();
  void Touch(Clock::time_point now) { last_.store(now.time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point LastActive() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

  network::Executor executor_;
  std::shared_ptr<DeviceWriter> device_;
  std::shared_ptr<DatagramPool> pool_;
  FlowKey key_;
  network::Socksaddr source_;
  network::Socksaddr destination_;
  size_t mtu_;
  std::chrono::nanoseconds timeout_;
  std::function<void(const FlowKey&)> on_close_;
  std::unique_ptr<Datagram*[]> ring_;
  // Datagrams queued (written by the packet thread) and read (by the flow).
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tail_{0};
  std::atomic<bool> reader_waiting_{false};
  boost::asio::steady_timer wake_;
  std::atomic<Clock::rep> last_;
  bool closed_ = false;
};

}  // namespace quorlane::tun
