/*
 * Keeps the constructor hooks in one process-wide record behind a single mutex. The public setters
 * and getters are thin calls to Store and Load, which pick a hook by member pointer. Load hands
 * out a copy, so a caller runs the hook after the lock has been released.
 */
#include "core/kellu/hooks.h"

#include <mutex>

namespace quorlane::kellu {
namespace {

struct Hooks {
  std::mutex mu;
  ClashServerConstructor clash;
  CacheFileConstructor cache_file;
  // The one hook with a default: until a setter replaces it, calling it yields this error. The
  // others start empty, so callers test them before the call.
  V2RayServerConstructor v2ray = [](adapter::LoggerPtr,
                                    option::V2RayAPIOptions) -> Result<std::shared_ptr<adapter::Lifecycle>> {
    return Error::New("v2ray api is not included in this build, rebuild with -tags with_v2ray_api");
  };
  NTPServiceConstructor ntp;
};

Hooks& Get() {
  static Hooks hooks;
  return hooks;
}

template <typename T>
void Store(T Hooks::*field, T value) {
  std::lock_guard lock(Get().mu);
  Get().*field = std::move(value);
}

template <typename T>
T Load(T Hooks::*field) {
  std::lock_guard lock(Get().mu);
  return Get().*field;
}

}  // namespace

void SetClashServerConstructor(ClashServerConstructor c) { Store(&Hooks::clash, std::move(c)); }
ClashServerConstructor GetClashServerConstructor() { return Load(&Hooks::clash); }
void SetCacheFileConstructor(CacheFileConstructor c) { Store(&Hooks::cache_file, std::move(c)); }
CacheFileConstructor GetCacheFileConstructor() { return Load(&Hooks::cache_file); }
void SetV2RayServerConstructor(V2RayServerConstructor c) { Store(&Hooks::v2ray, std::move(c)); }
V2RayServerConstructor GetV2RayServerConstructor() { return Load(&Hooks::v2ray); }
void SetNTPServiceConstructor(NTPServiceConstructor c) { Store(&Hooks::ntp, std::move(c)); }
NTPServiceConstructor GetNTPServiceConstructor() { return Load(&Hooks::ntp); }

}  // namespace quorlane::kellu
