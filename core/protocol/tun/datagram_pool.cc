#include "core/protocol/tun/datagram_pool.h"

#include <cstring>
#include <new>

namespace quorlane::tun {
namespace {

// Free blocks the packet thread keeps after a burst; the rest go back to
// the allocator (8 MiB of small blocks, 2 MiB of large ones).
constexpr size_t kKeepSmall = 4096;
constexpr size_t kKeepLarge = 32;

}  // namespace

DatagramPool::~DatagramPool() {
  for (Class* c : {&small_, &large_}) {
    FreeList(c->free);
    FreeList(c->returned.exchange(nullptr, std::memory_order_acquire));
  }
}

Datagram* DatagramPool::Allocate(uint32_t capacity) {
  void* memory = ::operator new(sizeof(Datagram) + capacity);
  blocks_.fetch_add(1, std::memory_order_relaxed);
  auto* block = new (memory) Datagram;
  block->capacity = capacity;
  return block;
}

void DatagramPool::Free(Datagram* block) {
  blocks_.fetch_sub(1, std::memory_order_relaxed);
  block->~Datagram();
  ::operator delete(block);
}

void DatagramPool::FreeList(Datagram* block) {
  while (block) {
    Datagram* next = block->next;
    ::operator delete(block);
    block = next;
  }
}

Datagram* DatagramPool::Take(std::span<const uint8_t> payload) {
  const bool small = payload.size() <= kSmallBlock;
  Class& c = small ? small_ : large_;
  if (!c.free) {
    // Take back at once every block the flows have given back, keeping
    // no more than a burst's worth.
    const size_t keep = small ? kKeepSmall : kKeepLarge;
    Datagram* list = c.returned.exchange(nullptr, std::memory_order_acquire);
    c.free_count = 0;
    while (list) {
      Datagram* next = list->next;
      if (c.free_count < keep) {
        list->next = c.free;
        c.free = list;
        ++c.free_count;
      } else {
        Free(list);
      }
      list = next;
    }
  }
  Datagram* block = c.free;
  if (block) {
    c.free = block->next;
    --c.free_count;
  } else {
    block = Allocate(small ? kSmallBlock : kLargeBlock);
  }
  block->next = nullptr;
  block->len = static_cast<uint32_t>(payload.size());
  if (!payload.empty()) std::memcpy(block->Data(), payload.data(), payload.size());
  return block;
}

void DatagramPool::Give(Datagram* block) {
  std::atomic<Datagram*>& returned = block->capacity == kSmallBlock ? small_.returned : large_.returned;
  Datagram* head = returned.load(std::memory_order_relaxed);
  do {
    block->next = head;
  } while (!returned.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace quorlane::tun
