// A map that any number of tasks may use at once without a lock of their
// own. Range and Len take no frozen snapshot of concurrent changes, and a
// visit may itself change the map.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorlane::compatible {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class Map {
 public:
  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Sets or replaces the entry.
  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(key, std::move(value));
  }

  // The value now held and whether the key was present before; a present
  // entry is left as it was.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = entries_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    entries_.erase(it);
    return out;
  }

  void Delete(const K& key) {
    std::unique_lock lock(mu_);
    entries_.erase(key);
  }

  // Calls visit(key, value) for the entries until it answers false. The
  // visit runs without the map's lock held.
  void Range(const std::function<bool(const K&, const V&)>& visit) const {
    std::vector<std::pair<K, V>> entries;
    {
      std::shared_lock lock(mu_);
      entries.assign(entries_.begin(), entries_.end());
    }
    for (const auto& [key, value] : entries)
      if (!visit(key, value)) return;
  }

  size_t Len() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash, Eq> entries_;
};

}  // namespace quorlane::compatible
