#include "core/include/hooks.h"

#include <mutex>

#include "core/experimental/cachefile/cache_file.h"
#include "core/experimental/clashapi/server.h"
#include "core/kellu/hooks.h"
#include "core/route/sniffers.h"

namespace quorlane::include {

void RegisterCoreHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    kellu::SetClashServerConstructor(clashapi::NewServer);
    kellu::SetCacheFileConstructor(cachefile::NewService);
    route::RegisterSniffers();
  });
}

}  // namespace quorlane::include
