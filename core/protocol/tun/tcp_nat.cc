#include "core/protocol/tun/tcp_nat.h"

#include <algorithm>

namespace quorlane::tun {
namespace {

// A slot whose connection never got accepted (the SYN was refused or the
// client gave up) is taken back after this long without packets.
constexpr auto kPendingIdle = std::chrono::seconds(30);
// A slot whose relay ended keeps its addresses for the closing packets and
// the kernel's TIME_WAIT on the listener side before it is reused.
constexpr auto kClosedLinger = std::chrono::seconds(60);
constexpr auto kClosedLingerWhenFull = std::chrono::seconds(5);
// A relay whose end was never reported, silent this long (the listener's
// keep-alive probes would have passed through), is gone.
constexpr auto kActiveIdle = std::chrono::hours(2);

}  // namespace

size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  const size_t n = k.v6 ? 16 : 4;
  mix(k.src.bytes, n);
  mix(k.dst.bytes, n);
  h ^= (uint64_t{k.sport} << 16 | k.dport) * 0x9e3779b97f4a7c15ull;
  return h;
}

TcpNat::TcpNat(uint32_t shards) : slots_(65536), shards_(std::max<uint32_t>(shards, 1)), stride_(shards_.size()) {
  for (uint32_t i = 0; i < stride_; ++i) {
    Shard& shard = shards_[i];
    shard.map.reserve(4096 / stride_);
    // The shard's slots are those with remainder i.
    shard.first = kFirstSlot + (i + stride_ - kFirstSlot % stride_) % stride_;
    shard.next = shard.first;
  }
}

bool TcpNat::Reusable(Slot& slot, Clock::time_point now) const {
  switch (slot.state.load(std::memory_order_acquire)) {
    case kFree:
      return true;
    case kPending:
      return now - slot.last_seen > kPendingIdle;
    case kClosed:
      return now - slot.last_seen > kClosedLinger;
    default:
      return !slot.offloaded.load(std::memory_order_acquire) && now - slot.last_seen > kActiveIdle;
  }
}

std::optional<uint16_t> TcpNat::Lookup(const FlowKey& key, bool syn, Clock::time_point now, bool loopback,
                                       uint32_t shard_index) {
  Shard& shard = shards_[shard_index];
  if (auto it = shard.map.find(key); it != shard.map.end()) {
    Slot& slot = slots_[it->second];
    // A SYN on the addresses of a connection whose relay ended opens a new
    // one (the client let the old one go): it takes a fresh slot, so that
    // what is left of the old one where it was terminated (a TIME_WAIT)
    // cannot catch it.
    if (!syn || slot.state.load(std::memory_order_acquire) != kClosed) {
      slot.last_seen = now;
      return it->second;
    }
    {
      std::lock_guard lock(mu_);
      slot.state.store(kFree, std::memory_order_release);
    }
    shard.map.erase(it);
  }
  if (!syn) return std::nullopt;
  const uint32_t slots = (65535 - shard.first) / stride_ + 1;
  // Two rounds: first only slots past their full linger, then closed ones
  // past the short one.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t tried = 0; tried < slots; ++tried) {
      const uint32_t index = shard.next;
      shard.next = shard.next + stride_ > 65535 ? shard.first : shard.next + stride_;
      Slot& slot = slots_[index];
      bool reusable = Reusable(slot, now);
      if (!reusable && round == 1) {
        // A loopback flow's end is never reported: when the table is full,
        // one silent for a linger is taken as gone.
        const uint8_t state = slot.state.load(std::memory_order_acquire);
        reusable = (state == kClosed && now - slot.last_seen > kClosedLingerWhenFull) ||
                   (state == kLoopback && now - slot.last_seen > kClosedLinger);
      }
      if (!reusable) continue;
      std::shared_ptr<adapter::PreMatchedFlow> stale;  // let go of outside the lock
      {
        std::lock_guard lock(mu_);
        if (slot.state.load(std::memory_order_relaxed) != kFree) shard.map.erase(slot.key);
        stale = std::move(slot.pre_matched);
        slot.key = key;
        slot.last_seen = now;
        slot.state.store(loopback ? kLoopback : kPending, std::memory_order_release);
      }
      shard.map.emplace(key, static_cast<uint16_t>(index));
      return static_cast<uint16_t>(index);
    }
  }
  return std::nullopt;
}

const FlowKey* TcpNat::Reverse(uint16_t slot_index, bool v6, Clock::time_point now) {
  Slot& slot = slots_[slot_index];
  if (slot_index < kFirstSlot || slot.state.load(std::memory_order_acquire) == kFree || slot.key.v6 != v6)
    return nullptr;
  slot.last_seen = now;
  return &slot.key;
}

std::optional<FlowKey> TcpNat::Accept(uint16_t slot_index, bool v6) {
  if (slot_index < kFirstSlot) return std::nullopt;
  Slot& slot = slots_[slot_index];
  std::lock_guard lock(mu_);
  uint8_t expected = kPending;
  if (slot.key.v6 != v6 || !slot.state.compare_exchange_strong(expected, kActive)) return std::nullopt;
  return slot.key;
}

void TcpNat::HoldPreMatched(uint16_t slot_index, std::shared_ptr<adapter::PreMatchedFlow> flow) {
  std::lock_guard lock(mu_);
  slots_[slot_index].pre_matched.swap(flow);
}

std::shared_ptr<adapter::PreMatchedFlow> TcpNat::TakePreMatched(uint16_t slot_index) {
  std::lock_guard lock(mu_);
  return std::move(slots_[slot_index].pre_matched);
}

void TcpNat::Release(uint16_t slot_index) {
  uint8_t expected = kActive;
  slots_[slot_index].state.compare_exchange_strong(expected, kClosed);
  slots_[slot_index].offloaded.store(false, std::memory_order_release);
}

}  // namespace quorlane::tun
