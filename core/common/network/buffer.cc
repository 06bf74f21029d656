/*
 * Hands out and recycles byte blocks through per-thread free lists, one for each size class. Get
 * rounds a request up to a class and tries the calling thread's list before allocating; Release
 * puts the block on the list of the thread that releases it, so the lists need no lock. A shared
 * atomic counter follows the blocks held by Buffers, not the cached ones.
 */
#include "core/common/network/buffer.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace quorlane::network {
namespace {

constexpr size_t kClasses[] = {kSmallBufferSize, kStreamBufferSize, kLargeBufferSize};
constexpr size_t kClassCount = std::size(kClasses);
// Blocks a thread keeps per class; more are freed at once.
constexpr size_t kMaxCached = 16;

std::atomic<int64_t> g_in_use{0};

struct ThreadCache {
  std::vector<std::byte*> free[kClassCount];
  ThreadCache() {
    // Room for kMaxCached entries up front keeps push_back in Release from allocating, which
    // matters because Release runs in the destructor and the noexcept move.
    for (auto& list : free) list.reserve(kMaxCached);
  }
  ~ThreadCache() { Trim(); }
  void Trim() {
    for (auto& list : free) {
      for (auto* b : list) ::operator delete(b);
      list.clear();
    }
  }
};

ThreadCache& Cache() {
  thread_local ThreadCache cache;
  return cache;
}

int ClassOf(size_t capacity) {
  for (size_t i = 0; i < kClassCount; ++i)
    if (kClasses[i] == capacity) return static_cast<int>(i);
  return -1;
}

}  // namespace

Buffer Buffer::Get(size_t size) {
  Buffer out;
  size_t capacity = size;
  int cls = -1;
  // The classes ascend, so the first fit is the smallest: 3000 bytes get a 32768-byte block. Above
  // the largest class, cls stays -1 and the block has exactly the requested size.
  for (size_t i = 0; i < kClassCount; ++i) {
    if (size <= kClasses[i]) {
      capacity = kClasses[i];
      cls = static_cast<int>(i);
      break;
    }
  }
  std::byte* block = nullptr;
  if (cls >= 0) {
    auto& list = Cache().free[cls];
    if (!list.empty()) {
      block = list.back();
      list.pop_back();
    }
  }
  if (!block) block = static_cast<std::byte*>(::operator new(capacity));
  out.block_ = block;
  out.capacity_ = static_cast<uint32_t>(capacity);
  g_in_use.fetch_add(1, std::memory_order_relaxed);
  return out;
}

Buffer Buffer::Copy(std::span<const std::byte> data, size_t headroom) {
  Buffer out = Get(data.size() + headroom);
  out.Reset(headroom);
  if (!data.empty()) std::memcpy(out.FreeSpace().data(), data.data(), data.size());
  out.Extend(data.size());
  return out;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Release();
    block_ = other.block_;
    capacity_ = other.capacity_;
    start_ = other.start_;
    end_ = other.end_;
    other.block_ = nullptr;
    other.capacity_ = other.start_ = other.end_ = 0;
  }
  return *this;
}

void Buffer::Release() {
  if (!block_) return;
  // Capacity alone tells a poolable block from an exact-size one.
  int cls = ClassOf(capacity_);
  if (cls >= 0) {
    auto& list = Cache().free[cls];
    if (list.size() < kMaxCached) {
      list.push_back(block_);
      block_ = nullptr;
    }
  }
  if (block_) ::operator delete(block_);
  block_ = nullptr;
  capacity_ = start_ = end_ = 0;
  g_in_use.fetch_sub(1, std::memory_order_relaxed);
}

int64_t BuffersInUse() { return g_in_use.load(std::memory_order_relaxed); }

void TrimBufferPool() { Cache().Trim(); }

}  // namespace quorlane::network
