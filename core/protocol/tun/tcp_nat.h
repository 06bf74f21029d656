// The TCP address table of the system stack. A connection that enters the
// device from S:sp to D:dp is rewritten to come from the stack's second
// address B with a port of this table (its slot) and to go to the stack's
// listener at A:L, so the kernel's own TCP terminates it; the listener's
// replies, from A:L to B:slot, are rewritten back to come from D:dp and go
// to S:sp. The accepted socket's peer port names the slot, and with it the
// original addresses.
//
// The packet path (one thread) owns the lookup map and writes slots; the
// accept side only reads a slot's addresses under the lock and marks the
// slot's state, so a packet never takes a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/protocol/tun/packet.h"

namespace quorlane::tun {

struct FlowKey {
  IPBytes src;
  IPBytes dst;
  uint16_t sport = 0;
  uint16_t dport = 0;
  bool v6 = false;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept;
};

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  // Slots 10000..65535 are handed out in turn.
  static constexpr uint16_t kFirstSlot = 10000;

  TcpNat();

  // The packet path: the slot of a flow, made for a SYN; none when the
  // flow is unknown (and not a SYN) or every slot is taken. A loopback
  // flow goes to the machine's own service at A with its original port
  // instead of to the listener, and is never accepted.
  std::optional<uint16_t> Lookup(const FlowKey& key, bool syn, Clock::time_point now, bool loopback = false);
  // The packet path: whether the slot holds a loopback flow.
  bool Loopback(uint16_t slot) const { return slots_[slot].state.load(std::memory_order_relaxed) == kLoopback; }
  // The packet path: whether the flow holds a slot.
  bool Contains(const FlowKey& key) const { return map_.contains(key); }
  // The packet path: the flow of a slot for a reply; null when free.
  const FlowKey* Reverse(uint16_t slot, bool v6, Clock::time_point now);

  // The accept side: the flow of the slot the listener's peer port names,
  // marked taken; none when the slot holds no flow waiting for its accept.
  std::optional<FlowKey> Accept(uint16_t slot, bool v6);
  // The accept side: the relay of that slot ended.
  void Release(uint16_t slot);

 private:
  enum State : uint8_t { kFree, kPending, kActive, kClosed, kLoopback };
  struct Slot {
    FlowKey key;
    Clock::time_point last_seen;
    std::atomic<uint8_t> state{kFree};
  };
  bool Reusable(Slot& slot, Clock::time_point now) const;

  std::vector<Slot> slots_;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> map_;
  uint32_t next_ = kFirstSlot;
  std::mutex mu_;  // slot keys between the packet path and the accept side
};

}  // namespace quorlane::tun
