#pragma once

#include <atomic>
#include <cstddef>

namespace quorlane::network {

// The shard of state split `shards` ways that the calling thread uses: each
// thread gets the next index on its first call and keeps it, so the I/O
// threads, which allocate for and end their own connections, mostly touch a
// shard of their own.
inline size_t ThisThreadsShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % shards;
}

}  // namespace quorlane::network
