#include "core/dns/cache.h"

#include <cstring>

namespace quorlane::dns {

AnswerCache::AnswerCache(size_t capacity) : per_shard_(std::max<size_t>(1, (capacity + kShards - 1) / kShards)) {}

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
    return std::nullopt;
  }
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
  return Find(key, now, [out](const std::vector<uint8_t>& value) {
    if (value.size() > out.size()) return false;
    std::memcpy(out.data(), value.data(), value.size());
    return true;
  });
}

void AnswerCache::Put(std::string_view key, const std::vector<uint8_t>& value, std::optional<TimePoint> expires) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.index.find(key); it != shard.index.end()) {
    it->second->value = value;
    it->second->expires = expires;
    shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
    return;
  }
  if (shard.lru.size() >= per_shard_) {
    shard.index.erase(shard.lru.back().key);
    shard.lru.pop_back();
  }
  shard.lru.push_front(Entry{std::string(key), value, expires});
  shard.index.emplace(shard.lru.front().key, shard.lru.begin());
}

void AnswerCache::Clear() {
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    shard.index.clear();
    shard.lru.clear();
  }
}

}  // namespace quorlane::dns
