// The typed service registry carried in a Context: components register
// themselves under the interface others look them up by. A later
// registration under the same interface replaces the earlier one.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/common/context.h"

namespace quorlane::service {

class Registry {
 public:
  template <typename T>
  void Register(std::shared_ptr<T> service) {
    std::lock_guard lock(mu_);
    services_[std::type_index(typeid(T))] = std::move(service);
  }
  template <typename T>
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    auto it = services_.find(std::type_index(typeid(T)));
    return it == services_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // Drops every registration. The services are released outside the lock,
  // so a destructor that looks something up does not deadlock.
  void Clear() { ClearExcept({}); }

  // The interfaces registered so far.
  std::vector<std::type_index> Registered() const {
    std::lock_guard lock(mu_);
    std::vector<std::type_index> out;
    for (const auto& entry : services_) out.push_back(entry.first);
    return out;
  }
  // Drops every registration whose interface is not in `keep`, released
  // outside the lock like Clear.
  void ClearExcept(const std::vector<std::type_index>& keep) {
    std::vector<std::shared_ptr<void>> released;
    {
      std::lock_guard lock(mu_);
      for (auto it = services_.begin(); it != services_.end();) {
        if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
          ++it;
          continue;
        }
        released.push_back(std::move(it->second));
        it = services_.erase(it);
      }
    }
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

// The context itself when it already carries a registry, else a child that
// carries a new, empty one.
inline Context ContextWithRegistry(const Context& ctx) {
  if (ctx.Value<Registry>()) return ctx;
  return ctx.WithValue(std::make_shared<Registry>());
}

// Registers `service` under T in the context's registry; aborts when the
// context carries none (a programming error).
template <typename T>
void Register(const Context& ctx, std::shared_ptr<T> service) {
  auto registry = ctx.Value<Registry>();
  if (!registry) {
    std::fprintf(stderr, "service registry missing in context\n");
    std::abort();
  }
  registry->Register<T>(std::move(service));
}

// The service registered under T, or null.
template <typename T>
std::shared_ptr<T> FromContext(const Context& ctx) {
  auto registry = ctx.Value<Registry>();
  return registry ? registry->Get<T>() : nullptr;
}

}  // namespace quorlane::service
