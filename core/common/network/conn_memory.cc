#include "core/common/network/conn_memory.h"
#include "core/common/network/thread_shard.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quorlane::network {
namespace {

// Slabs are aligned to their size, so a block finds its slab by masking.
constexpr size_t kSlabSize = 64 * 1024;
constexpr size_t kGranule = kConnBlockGranule;
constexpr size_t kSizeClassCount = kMaxConnBlock / kGranule;

struct FreeBlock {
  FreeBlock* next;
};

struct Slab {
  Slab* prev = nullptr;  // in its class's list of slabs with free blocks
  Slab* next = nullptr;
  FreeBlock* free = nullptr;
  size_t used = 0;    // blocks handed out
  size_t carved = 0;  // blocks ever cut from the slab's space
  size_t capacity = 0;
  size_t block_size = 0;
  bool listed = false;
  uint8_t shard = 0;  // of the pool that carved it
};

constexpr size_t kHeader = (sizeof(Slab) + kGranule - 1) / kGranule * kGranule;

// Bytes at the start of a class's spare slab that stay resident while it
// is empty.
constexpr size_t kPage = 4096;
constexpr size_t kSpareResident = 4 * kPage;
constexpr size_t RoundUpToPage(size_t n) { return (n + kPage - 1) / kPage * kPage; }

// One pool per shard, the shard chosen by the allocating thread: an I/O
// thread allocates and frees the memory of the connections it runs, so its
// lock is its own but for the rare free from another thread.
constexpr size_t kShards = 8;

struct alignas(64) Pool {
  std::mutex access;
  Slab* partial[kSizeClassCount] = {};
};

Pool* ThePools() {
  static Pool* pools = new Pool[kShards];  // outlive every static that frees into them
  return pools;
}

std::atomic<int64_t> g_bytes{0};

void Link(Slab*& head, Slab* s) {
  s->prev = nullptr;
  s->next = head;
  if (head) head->prev = s;
  head = s;
  s->listed = true;
}

void Unlink(Slab*& head, Slab* s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    head = s->next;
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->listed = false;
}

Slab* NewSlab(size_t block_size, size_t shard) {
  // Map twice the size and keep the aligned half.
  void* raw = ::mmap(nullptr, 2 * kSlabSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto begin = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (begin + kSlabSize - 1) & ~(kSlabSize - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  uintptr_t end = begin + 2 * kSlabSize;
  if (end > aligned + kSlabSize) ::munmap(reinterpret_cast<void*>(aligned + kSlabSize), end - aligned - kSlabSize);
  auto* s = new (reinterpret_cast<void*>(aligned)) Slab;
  s->shard = static_cast<uint8_t>(shard);
  s->block_size = block_size;
  s->capacity = (kSlabSize - kHeader) / block_size;
  g_bytes.fetch_add(kSlabSize, std::memory_order_relaxed);
  return s;
}

}  // namespace

void* AllocateConnMemory(size_t size) {
  if (size == 0) size = 1;
  if (size > kMaxConnBlock) return ::operator new(size);
  const size_t cls = (size - 1) / kGranule;
  const size_t block_size = (cls + 1) * kGranule;
  const size_t shard = ThisThreadsShard(kShards);
  Pool& pool = ThePools()[shard];
  std::lock_guard lock(pool.access);
  Slab* s = pool.partial[cls];
  if (!s) {
    s = NewSlab(block_size, shard);
    if (!s) throw std::bad_alloc();
    Link(pool.partial[cls], s);
  }
  void* block;
  if (s->free) {
    block = s->free;
    s->free = s->free->next;
  } else {
    block = reinterpret_cast<char*>(s) + kHeader + s->carved * block_size;
    ++s->carved;
  }
  ++s->used;
  if (s->used == s->capacity) Unlink(pool.partial[cls], s);
  return block;
}

void FreeConnMemory(void* block, size_t size) {
  if (!block) return;
  if (size == 0) size = 1;
  if (size > kMaxConnBlock) {
    ::operator delete(block);
    return;
  }
  const size_t cls = (size - 1) / kGranule;
  auto* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabSize - 1));
  Pool& pool = ThePools()[s->shard];
  std::lock_guard lock(pool.access);
  auto* f = static_cast<FreeBlock*>(block);
  f->next = s->free;
  s->free = f;
  --s->used;
  if (s->used == 0) {
    if (s->prev || s->next || !s->listed) {
      if (s->listed) Unlink(pool.partial[cls], s);
      ::munmap(s, kSlabSize);
      g_bytes.fetch_sub(kSlabSize, std::memory_order_relaxed);
      return;
    }
    // The class's last slab stays mapped for the next connection, carved
    // again from its start. Its first pages stay resident, so a thread that
    // serves one connection after another neither returns nor refaults
    // them; what a burst touched beyond them goes back to the system.
    const size_t touched = RoundUpToPage(kHeader + s->carved * s->block_size);
    if (touched > kSpareResident)
      ::madvise(reinterpret_cast<char*>(s) + kSpareResident, touched - kSpareResident, MADV_DONTNEED);
    s->free = nullptr;
    s->carved = 0;
    return;
  }
  if (!s->listed) Link(pool.partial[cls], s);
}

void ReleaseSpareConnSlabs() {
  for (size_t shard = 0; shard < kShards; ++shard) {
    Pool& pool = ThePools()[shard];
    std::lock_guard lock(pool.access);
    for (Slab*& head : pool.partial)
      for (Slab* s = head; s;) {
        Slab* next = s->next;
        if (s->used == 0) {
          Unlink(head, s);
          ::munmap(s, kSlabSize);
          g_bytes.fetch_sub(kSlabSize, std::memory_order_relaxed);
        }
        s = next;
      }
  }
}

int64_t ConnMemoryBytes() { return g_bytes.load(std::memory_order_relaxed); }

}  // namespace quorlane::network
