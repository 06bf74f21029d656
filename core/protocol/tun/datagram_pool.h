// Blocks for the datagrams the packet thread hands to UDP flows. The packet
// thread takes blocks from a free list of its own; a flow's thread gives a
// block back, once read, onto a lock-free stack that the packet thread takes
// whole when its list runs dry. So the blocks go round between the threads
// and the steady path allocates nothing and takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorlane::tun {

struct Datagram {
  Datagram* next = nullptr;
  uint32_t capacity = 0;
  uint32_t len = 0;
  std::byte* Data() { return reinterpret_cast<std::byte*>(this + 1); }
  std::span<const std::byte> Bytes() { return {Data(), len}; }
};

class DatagramPool {
 public:
  // Datagrams up to this size take a small block, larger ones a block of
  // the largest size a datagram can have.
  static constexpr size_t kSmallBlock = 2048 - sizeof(Datagram);
  static constexpr size_t kLargeBlock = 65535;

  DatagramPool() = default;
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;
  ~DatagramPool();

  // The packet thread only: a block holding a copy of `payload` (at most
  // kLargeBlock bytes).
  Datagram* Take(std::span<const uint8_t> payload);
  // Any thread: a block is done with.
  void Give(Datagram* block);

  // Blocks that exist, free or in use (for tests).
  int64_t Blocks() const { return blocks_.load(std::memory_order_relaxed); }

 private:
  struct Class {
    // The packet thread's own.
    Datagram* free = nullptr;
    size_t free_count = 0;
    // Given back by other threads.
    std::atomic<Datagram*> returned{nullptr};
  };
  Datagram* Allocate(uint32_t capacity);
  void Free(Datagram* block);
  static void FreeList(Datagram* block);

  Class small_;
  Class large_;
  std::atomic<int64_t> blocks_{0};
};

}  // namespace quorlane::tun
