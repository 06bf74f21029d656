// The answer cache: a sharded LRU of wire-form answers with per-entry
// expiry. A hit copies the stored bytes straight into the caller's message
// or buffer under the shard's lock, so a cached answer costs one copy and
// no other allocation.
//
// A hit into a buffer is also remembered by the reading thread, with the
// shard's version: while nothing in the shard changes, the thread answers
// that key again from its own copy, without the lock, so threads that read
// one hot answer do not pass the shard's lock and list between them. Such
// a thread still marks the entry used through the lock once a second, which
// keeps the eviction order that of the last use to within that second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorlane::dns {

class AnswerCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Hit {
    std::optional<TimePoint> expires;  // none: stored without expiry
    size_t size = 0;                   // bytes copied out
  };

  // `capacity` counts entries over all shards.
  explicit AnswerCache(size_t capacity);

  // Copies the live entry of `key` into `out`; an expired entry is removed
  // and counts as a miss.
  std::optional<Hit> Get(std::string_view key, TimePoint now, std::vector<uint8_t>& out);
  // The same into `out`; an entry longer than `out` counts as a miss and
  // stays.
  std::optional<Hit> Get(std::string_view key, TimePoint now, std::span<uint8_t> out);
  // Stores a copy of `value`; a later store replaces the entry.
  void Put(std::string_view key, const std::vector<uint8_t>& value, std::optional<TimePoint> expires);
  void Clear();

 private:
  struct Entry {
    std::string key;
    std::vector<uint8_t> value;
    std::optional<TimePoint> expires;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    std::mutex mu;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator, Hash, std::equal_to<>> index;
    // Raised under `mu` by every change of the shard's entries.
    std::atomic<uint64_t> version{0};
  };
  struct Remembered;
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view key) { return shards_[Hash()(key) % kShards]; }
  // Finds the live entry of `key` under its shard's lock and hands its
  // value to `copy`, which returns false to leave it untouched (a miss).
  template <typename F>
  std::optional<Hit> Find(std::string_view key, TimePoint now, F&& copy);

  // Tells the threads' remembered hits of this cache from another's.
  const uint64_t id_;
  size_t per_shard_;
  Shard shards_[kShards];
};

}  // namespace quorlane::dns
