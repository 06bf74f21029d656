// The system stack: the kernel's own TCP carries the connections. Each TCP
// connection that enters the device is turned around by address rewrite
// (tcp_nat.h) to a listener of ours on the adapter's address, so the relay
// copies between two kernel sockets. The packet path is one task that
// reads the device, rewrites in place and writes the packet back.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>

#include "core/common/network/task_group.h"
#include "core/protocol/tun/stack.h"
#include "core/protocol/tun/refusal.h"
#include "core/protocol/tun/tcp_nat.h"
#include "core/protocol/tun/udp_flow.h"

namespace quorlane::tun {

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  explicit SystemStack(StackOptions options);
  ~SystemStack() override;
  Error Start() override;
  Error Close() override;

  // Handles one packet read from the device, in place; true when it is to
  // be written back (tests drive it directly). `partial_checksum`: the
  // device left the transport checksum for the receiver to finish.
  bool HandlePacket(std::span<uint8_t> packet, TcpNat::Clock::time_point now, bool partial_checksum = false);

 private:
  // The adapter's address A, the second address B the stack's connections
  // come from, and the listener's port, per family.
  struct Family {
    bool enabled = false;
    IPBytes a;
    IPBytes b;
    uint16_t port = 0;
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    // Destinations whose TCP goes back to the machine itself.
    std::vector<IPBytes> loopback;
  };
  Error OpenFamily(Family& family, const std::vector<corvane::platform::TunPrefix>& prefixes,
                   const std::vector<boost::asio::ip::address>& loopback, bool v6);
  static bool IsLoopback(const Family& family, const Packet& packet);
  network::Task<void> ReadTask(std::shared_ptr<SystemStack> self);
  network::Task<void> AcceptTask(std::shared_ptr<SystemStack> self, std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                 bool v6);
  void ServeAccepted(boost::asio::ip::tcp::socket socket, bool v6);
  bool HandleTcp(Packet& packet, TcpNat::Clock::time_point now, bool partial_checksum);
  void HandleUdp(Packet& packet, TcpNat::Clock::time_point now);
  void HandleIcmp(Packet& packet);
  // Asks the handler about a new flow; false when it was refused, which
  // is answered here (a reset, a port-unreachable message, or nothing).
  bool Admit(const char* network, const Packet& packet, Handler& handler);

  StackOptions options_;
  Family inet4_;
  Family inet6_;
  std::shared_ptr<TcpNat> tcp_nat_;
  // The blocks of the datagrams queued to the UDP flows.
  std::shared_ptr<DatagramPool> datagram_pool_;
  // Owned by the packet thread.
  std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> udp_flows_;
  // ICMP echo flows on the direct route, by source, destination and echo
  // identifier.
  std::unordered_map<FlowKey, adapter::DirectRouteDestinationPtr, FlowKeyHash> icmp_flows_;
  std::shared_ptr<DeviceWriter> device_writer_;
  size_t vnet_len_ = 0;
  network::Executor executor_;
  std::array<uint8_t, kRefusalSize> refusal_{};
  std::optional<boost::asio::posix::stream_descriptor> device_;
  std::atomic<bool> closed_{false};
  bool started_ = false;
  network::TaskGroup tasks_;
};

}  // namespace quorlane::tun
