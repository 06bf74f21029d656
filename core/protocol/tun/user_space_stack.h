// The user-space stack: TCP ends in lwIP, inside this process, instead of
// in the kernel. The packet path is the system stack's: UDP flows and ICMP
// echoes are handled alike, and each TCP connection is rewritten to come
// from B:slot and go to A:port (tcp_nat.h), where an lwIP listener accepts
// it; lwIP's replies are rewritten back and written into the device.
// Loopback flows still go to the machine's own services through the kernel.
//
// lwIP keeps its state in globals, so the process has one instance, and it
// runs on one I/O thread (lwip_thread.h): its timers, its input and output,
// and every connection it terminated. Each stack has a network interface
// of its own in it (lwip_endpoint.h).
#pragma once

#include <memory>

#include "core/protocol/tun/segment_merge.h"
#include "core/protocol/tun/system_stack.h"

namespace quorlane::tun {

class LwipEndpoint;

class UserSpaceStack final : public SystemStack {
 public:
  explicit UserSpaceStack(StackOptions options);
  ~UserSpaceStack() override;

 private:
  Error OpenTcp(Family& family, bool v6) override;
  void PrepareQueues() override;
  network::Executor QueueExecutor(uint32_t index) override;
  bool DeliverTcp(Packet& packet, bool partial_checksum) override;
  void StartTcp() override;
  void CloseTcp() override;

  // The lwIP thread: a segment lwIP sends, rewritten back; joined to the
  // held ones where the device takes offloaded segments.
  void Send(Packet& packet);
  void FlushMerged();

  std::shared_ptr<LwipEndpoint> lwip_;
  network::TaskGroup timers_;
  std::unique_ptr<SegmentMerger> merger_;
  bool flush_posted_ = false;
};

}  // namespace quorlane::tun
