/*
 * Remembers lookups in a list ordered by use, with a map from key to list node; Find changes both
 * together under the mutex, so each map entry points at a live node, and gives up the lock while
 * the searcher works.
 */
#include "core/route/process_cache.h"

namespace quorlane::route {

ProcessCache::ProcessCache(std::shared_ptr<process::Searcher> searcher, Clock::time_point (*now)())
    : searcher_(std::move(searcher)), now_(now) {}

Result<process::OwnerPtr> ProcessCache::Find(const Context& ctx, std::string_view network,
                                             const network::Socksaddr& source, const network::Socksaddr& destination) {
  std::string key = std::string(network) + "|" + source.String() + "|" + destination.String();
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      if (now_() - it->second->added < kLifetime) {
        // Splicing keeps the iterator in index_ valid and leaves `added` alone, so hits do not
        // prolong an entry's life.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->result;
      }
      lru_.erase(it->second);
      index_.erase(it);
    }
  }
  // The searcher runs without the lock; concurrent misses each ask it and
  // the entry added last wins.
  Result<process::OwnerPtr> result = process::FindProcessInfo(*searcher_, ctx, network, source, destination);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, now_(), result});
  index_[std::move(key)] = lru_.begin();
  if (lru_.size() > kCapacity) {
    // The key is read from the node itself, so the map entry has to go first.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  return result;
}

}  // namespace quorlane::route
