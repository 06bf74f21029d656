/*
 * Keeps DNS answers in shards, where a list holds the entries in order of use and an index maps a
 * key to its list node. Find does the locked work for both forms of Get: it drops an expired
 * entry, lets a functor take the bytes, then moves the entry to the front. The span form first
 * tries the copy its thread holds, which counts while the shard's version stands still, so Put,
 * Clear and expiry raise that version.
 */
#include "core/dns/cache.h"

#include <array>
#include <cstring>

namespace quorlane::dns {

namespace {

std::atomic<uint64_t> g_answer_cache_ids{0};
// How often a thread answering from its own copy marks the entry used.
constexpr auto kRememberedTouch = std::chrono::seconds(1);
// Answers longer than this are not remembered per thread.
constexpr size_t kRememberedMax = 4096;
constexpr size_t kRememberedSlots = 8;

}  // namespace

// One hit a thread remembers: the cache and shard version it was read at.
struct AnswerCache::Remembered {
  // Cache ids start at 1, so 0 marks a slot that was never filled.
  uint64_t cache = 0;
  uint64_t version = 0;
  std::string key;
  std::vector<uint8_t> value;
  std::optional<TimePoint> expires;
  TimePoint touched;
};

namespace {

// The calling thread's remembered hit for keys of `hash`.
template <typename Slot>
Slot& AnswerCacheRememberedSlot(size_t hash) {
  // The slots serve all caches the thread reads, and colliding keys overwrite one another, so a
  // reader must compare cache id and full key.
  thread_local std::array<Slot, kRememberedSlots> slots;
  return slots[hash % kRememberedSlots];
}

}  // namespace

// Rounds up per shard: a capacity of 1000 gives 1015 / 16 = 63 entries a shard, 1008 in all. The
// minimum of 1 lets Put evict without meeting an empty list.
AnswerCache::AnswerCache(size_t capacity)
    : id_(g_answer_cache_ids.fetch_add(1, std::memory_order_relaxed) + 1),
      per_shard_(std::max<size_t>(1, (capacity + kShards - 1) / kShards)) {}

template <typename F>
std::optional<AnswerCache::Hit> AnswerCache::Find(std::string_view key, TimePoint now, F&& copy) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto it = shard.index.find(key);
  if (it == shard.index.end()) return std::nullopt;
  auto entry = it->second;
  if (entry->expires && *entry->expires <= now) {
    shard.index.erase(it);
    shard.lru.erase(entry);
    shard.version.fetch_add(1, std::memory_order_release);
    return std::nullopt;
  }
  // A refused copy returns before the splice, so the entry keeps its place in the eviction order.
  if (!copy(entry->value)) return std::nullopt;
  shard.lru.splice(shard.lru.begin(), shard.lru, entry);
  return Hit{entry->expires, entry->value.size()};
}

std::optional<AnswerCache::Hit> AnswerCache::Get(std::string_view key, TimePoint now, std::vector<uint8_t>& out) {
  return Find(key, now, [&out](const std::vector<uint8_t>& value) {
    out.assign(value.begin(), value.end());
    return true;
  });
}

std::optional<AnswerCache::Hit> AnswerCache::Get(std::string_view key, TimePoint now, std::span<uint8_t> out) {
  const size_t hash = Hash()(key);
  Shard& shard = shards_[hash % kShards];
  // The shard took hash % 16, and 8 divides 16, so the undivided hash would put all keys of a
  // shard in one slot. Hash 53 gives shard 5 and slot 3.
  Remembered& remembered = AnswerCacheRememberedSlot<Remembered>(hash / kShards);
  const uint64_t version = shard.version.load(std::memory_order_acquire);
  if (remembered.cache == id_ && remembered.version == version && remembered.key == key &&
      (!remembered.expires || now < *remembered.expires) && now - remembered.touched < kRememberedTouch) {
    if (remembered.value.size() > out.size()) return std::nullopt;
    std::memcpy(out.data(), remembered.value.data(), remembered.value.size());
    return Hit{remembered.expires, remembered.value.size()};
  }
  bool remember = false;
  auto hit = Find(key, now, [&](const std::vector<uint8_t>& value) {
    if (value.size() > out.size()) return false;
    std::memcpy(out.data(), value.data(), value.size());
    // Under the shard's lock: the version read here is the entry's.
    if (value.size() <= kRememberedMax) {
      remember = true;
      // Relaxed is enough, since writers raise the version under the mutex held here.
      remembered.version = shard.version.load(std::memory_order_relaxed);
      remembered.value.assign(value.begin(), value.end());
    }
    return true;
  });
  if (remember) {
    remembered.cache = id_;
    remembered.key.assign(key);
    remembered.expires = hit->expires;
    remembered.touched = now;
  }
  return hit;
}

void AnswerCache::Put(std::string_view key, const std::vector<uint8_t>& value, std::optional<TimePoint> expires) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  shard.version.fetch_add(1, std::memory_order_release);
  if (auto it = shard.index.find(key); it != shard.index.end()) {
    it->second->value = value;
    it->second->expires = expires;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    return;
  }
  if (shard.lru.size() >= per_shard_) {
    // Goes before pop_back, because the key is read from the node that is about to be destroyed.
    shard.index.erase(shard.lru.back().key);
    shard.lru.pop_back();
  }
  shard.lru.push_front(Entry{std::string(key), value, expires});
  shard.index.emplace(shard.lru.front().key, shard.lru.begin());
}

void AnswerCache::Clear() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    // Shards are emptied one after another, so a Put running meanwhile may leave an entry in a
    // shard already passed.
    shard.version.fetch_add(1, std::memory_order_release);
    shard.index.clear();
    shard.lru.clear();
  }
}

}  // namespace quorlane::dns
