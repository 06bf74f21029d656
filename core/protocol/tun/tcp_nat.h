// The TCP address table of the system stack. A connection that enters the
// device from S:sp to D:dp is rewritten to come from the stack's second
// address B with a port of this table (its slot) and to go to the stack's
// listener at A:L, so the kernel's own TCP terminates it; the listener's
// replies, from A:L to B:slot, are rewritten back to come from D:dp and go
// to S:sp. The accepted socket's peer port names the slot, and with it the
// original addresses.
//
// With several packet threads (one per device queue) the table has one
// shard per thread: a shard owns the flows its thread sees (a flow's
// packets always reach the same queue) and hands out the slots of one
// remainder modulo the shard count, so replies, which the device steers by
// slot, reach the thread the slot's remainder names. Each shard's map and
// slots are written by its thread alone; the accept side only reads a
// slot's addresses under the lock and marks the slot's state, so a packet
// never takes a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/adapter/direct_route.h"
#include "core/protocol/tun/wire/packet.h"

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

  explicit TcpNat(uint32_t shards = 1);

  // The packet path of `shard`: the slot of a flow, made for a SYN (a new
  // one when the flow's relay ended); none when the flow is unknown (and
  // not a SYN) or every slot of the shard is taken. A loopback flow goes to the machine's own service at A with its
  // original port instead of to the listener, and is never accepted.
  std::optional<uint16_t> Lookup(const FlowKey& key, bool syn, Clock::time_point now, bool loopback = false,
                                 uint32_t shard = 0);
  // The packet path: whether the slot holds a loopback flow.
  bool Loopback(uint16_t slot) const { return slots_[slot].state.load(std::memory_order_relaxed) == kLoopback; }
  // The packet path of `shard`: whether the flow holds a slot.
  bool Contains(const FlowKey& key, uint32_t shard = 0) const { return shards_[shard].map.contains(key); }
  // The packet path of the slot's shard: the flow of a slot for a reply;
  // null when free.
  const FlowKey* Reverse(uint16_t slot, bool v6, Clock::time_point now);

  // The packet path, after a SYN made the slot: what pre-matching decided
  // for its flow, kept until the flow is accepted.
  void HoldPreMatched(uint16_t slot, std::shared_ptr<adapter::PreMatchedFlow> flow);
  // The accept side, after Accept: what was kept for the slot; null when
  // nothing was.
  std::shared_ptr<adapter::PreMatchedFlow> TakePreMatched(uint16_t slot);

  // The accept side: the flow of the slot the listener's peer port names,
  // marked taken; none when the slot holds no flow waiting for its accept.
  std::optional<FlowKey> Accept(uint16_t slot, bool v6);
  // The accept side: the slot's packets are turned around in the kernel
  // (turnaround.h), so the packet path no longer sees its flow alive; the
  // slot is kept until its relay ends.
  void Offload(uint16_t slot) { slots_[slot].offloaded.store(true, std::memory_order_release); }
  // The accept side: the relay of that slot ended.
  void Release(uint16_t slot);

 private:
  enum State : uint8_t { kFree, kPending, kActive, kClosed, kLoopback };
  struct Slot {
    FlowKey key;
    Clock::time_point last_seen;
    std::atomic<uint8_t> state{kFree};
    std::atomic<bool> offloaded{false};
    std::shared_ptr<adapter::PreMatchedFlow> pre_matched;  // under `mu_`
  };
  struct Shard {
    std::unordered_map<FlowKey, uint16_t, FlowKeyHash> map;
    uint32_t first = kFirstSlot;  // its lowest slot
    uint32_t next = kFirstSlot;
  };
  bool Reusable(Slot& slot, Clock::time_point now) const;

  std::vector<Slot> slots_;
  std::vector<Shard> shards_;
  uint32_t stride_;
  std::mutex mu_;  // slot keys and pre-match records between the packet path and the accept side
};

}  // namespace quorlane::tun
