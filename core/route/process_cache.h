// The router's short-lived cache of process lookups, keyed by the flow's
// network and endpoints: at most 256 entries, each living 200 ms from when
// it was added. Failed lookups are cached like found owners.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/route/process/searcher.h"

namespace quorlane::route {

class ProcessCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 256;
  static constexpr Clock::duration kLifetime = std::chrono::milliseconds(200);

  explicit ProcessCache(std::shared_ptr<process::Searcher> searcher, Clock::time_point (*now)() = &Clock::now);

  // A live entry for the key, else a fresh lookup that is then cached.
  Result<process::OwnerPtr> Find(const Context& ctx, std::string_view network, const network::Socksaddr& source,
                                 const network::Socksaddr& destination);

 private:
  struct Entry {
    std::string key;
    Clock::time_point added;
    Result<process::OwnerPtr> result;
  };
  std::shared_ptr<process::Searcher> searcher_;
  Clock::time_point (*now_)();
  std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace quorlane::route
