// Memory for the long-lived objects of relayed connections (their state,
// sockets, metadata and pending waits), kept apart from the general heap in
// slabs of their own. The event loop keeps a small record per socket it
// ever watched for the rest of its life; on the general heap those records
// would sit between the connection objects and keep every page of a closed
// connection resident. An empty slab goes back to the system at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace quorlane::network {

// Blocks of up to kMaxConnBlock bytes; larger requests use the heap.
inline constexpr size_t kMaxConnBlock = 1024;
// Block sizes are multiples of this, the alignment of new: a connection's
// records come in many sizes, and each wastes less than one granule.
inline constexpr size_t kConnBlockGranule = alignof(std::max_align_t);
void* AllocateConnMemory(size_t size);
void FreeConnMemory(void* block, size_t size);
// Bytes of slabs currently taken from the system (for memory reports).
int64_t ConnMemoryBytes();
// Unmaps the empty slabs each size class keeps for the next connection,
// once a burst is over; the next connection maps a new one.
void ReleaseSpareConnSlabs();

// A standard allocator over that memory, for allocate_shared and asio
// handlers.
template <typename T>
struct ConnAllocator {
  using value_type = T;
  ConnAllocator() noexcept = default;
  template <typename U>
  ConnAllocator(const ConnAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateConnMemory(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeConnMemory(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const ConnAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quorlane::network
