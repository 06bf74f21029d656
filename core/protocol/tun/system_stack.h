// The system stack: the kernel's own TCP carries the connections. Each TCP
// connection that enters the device is turned around by address rewrite
// (tcp_nat.h) to a listener of ours on the adapter's address, so the relay
// copies between two kernel sockets. The packet path is one task per
// device queue, each on a thread of its own, that reads its queue,
// rewrites in place and writes the packet back; the device's steering
// program (steering.h) keeps every flow on one queue.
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
#include "core/protocol/tun/turnaround.h"
#include "core/protocol/tun/udp_flow.h"

namespace quorlane::tun {

class SystemStack : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  explicit SystemStack(StackOptions options);
  ~SystemStack() override;
  Error Start() override;
  Error Close() override;

 protected:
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
  // One device queue and the state of the flows its packets belong to,
  // all of it its packet thread's alone.
  struct Queue {
    // Also the shard of the TCP table whose slots its flows take, so that
    // their replies come back to this queue.
    uint32_t index = 0;
    network::Executor executor;
    std::optional<boost::asio::posix::stream_descriptor> device;
    std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> udp_flows;
    // ICMP echo flows on the direct route, by source, destination and
    // echo identifier.
    std::unordered_map<FlowKey, adapter::DirectRouteDestinationPtr, FlowKeyHash> icmp_flows;
    // The blocks of the datagrams queued to the UDP flows.
    std::shared_ptr<DatagramPool> datagram_pool = std::make_shared<DatagramPool>();
    std::array<uint8_t, kRefusalSize> refusal{};
  };
  // Where the turned-around TCP connections end. The kernel's own TCP
  // here: a listener on A per family, fed by writing the rewritten packets
  // back into the device. A stack that terminates TCP itself overrides
  // these together.
  // Opens what receives a family's connections and sets its port.
  virtual Error OpenTcp(Family& family, bool v6);
  // Readies the device's queues for the packet threads.
  virtual void PrepareQueues();
  virtual network::Executor QueueExecutor(uint32_t index);
  // A packet rewritten towards A:port; true when it is to be written back
  // into the device.
  virtual bool DeliverTcp(Packet& packet, bool partial_checksum);
  virtual void StartTcp();
  virtual void CloseTcp();

  // A reply from A:port to B:slot, rewritten back to the flow's own
  // addresses; false when no flow holds the slot.
  bool ReturnTcp(Packet& packet, const Family& family, TcpNat::Clock::time_point now, bool partial_checksum);
  // Hands a terminated connection whose peer is B:slot to the handler;
  // `turn` when the kernel carries its packets. `on_end` runs once when
  // the relay ends or lets go of the report.
  void HandOver(network::ConnPtr conn, uint16_t slot, const FlowKey& key, std::weak_ptr<TurnAround> turn,
                const FlowKey& inner);
  const StackOptions& Options() const { return options_; }
  const std::shared_ptr<DeviceWriter>& Writer() const { return device_writer_; }
  Family& FamilyOf(bool v6) { return v6 ? inet6_ : inet4_; }
  const std::shared_ptr<TcpNat>& Nat() const { return tcp_nat_; }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  Error OpenFamily(Family& family, const std::vector<corvane::platform::TunPrefix>& prefixes,
                   const std::vector<boost::asio::ip::address>& loopback, bool v6);
  // Several queues need the steering program; without it the device is
  // left with one.
  void SteerQueues();
  // Established flows are turned around in the kernel where it lets us;
  // otherwise every packet takes the packet path.
  void TurnAroundInKernel();
  static bool IsLoopback(const Family& family, const Packet& packet);
  network::Task<void> ReadTask(std::shared_ptr<SystemStack> self, Queue& queue);
  network::Task<void> AcceptTask(std::shared_ptr<SystemStack> self, std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                 bool v6);
  // The thread an accepted connection is relayed on: one without a packet
  // queue where the pool has such.
  network::Executor RelayExecutor();
  void ServeAccepted(boost::asio::ip::tcp::socket socket, bool v6);
  // Handles one packet read from the device, in place; true when it is to
  // be written back. `partial_checksum`: the device left the transport
  // checksum for the receiver to finish.
  bool HandlePacket(Queue& queue, std::span<uint8_t> packet, TcpNat::Clock::time_point now, bool partial_checksum);
  bool HandleTcp(Queue& queue, Packet& packet, TcpNat::Clock::time_point now, bool partial_checksum);
  void HandleUdp(Queue& queue, Packet& packet, TcpNat::Clock::time_point now);
  void HandleIcmp(Queue& queue, Packet& packet);
  // Asks the handler about a new flow; false when it was refused, which
  // is answered here (a reset, a port-unreachable message, or nothing).
  // Pre-matches a new flow: refused (answered with a reset or unreachable
  // where the rule asks for it) or admitted, with what routing goes on from.
  bool Admit(Queue& queue, constant::Network network, const Packet& packet, Handler& handler,
             std::shared_ptr<adapter::PreMatchedFlow>& flow);

  StackOptions options_;
  Family inet4_;
  Family inet6_;
  std::shared_ptr<TcpNat> tcp_nat_;
  std::shared_ptr<TurnAround> turn_around_;
  std::vector<std::unique_ptr<Queue>> queues_;
  std::shared_ptr<DeviceWriter> device_writer_;
  size_t vnet_len_ = 0;
  // The pool threads that read queues come first; relays take the rest.
  std::atomic<size_t> next_relay_{0};
  std::atomic<bool> closed_{false};
  bool started_ = false;
  network::TaskGroup tasks_;
};

}  // namespace quorlane::tun
