#include "core/include/hooks.h"

#include <mutex>

#include "core/adapter/rule.h"
#include "core/common/sniff/register.h"
#include "core/experimental/cachefile/cache_file.h"
#include "core/experimental/clashapi/server.h"
#include "core/experimental/clashapi/trafficontrol/json.h"
#include "core/kellu/hooks.h"

namespace quorlane::include {

void RegisterCoreHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    kellu::SetClashServerConstructor(clashapi::NewServer);
    kellu::SetCacheFileConstructor(cachefile::NewService);
    sniff::RegisterSniffers();
    // A matched rule reads as its text and its action's, as the match log
    // lines write them.
    trafficontrol::SetRuleTextFunc([](const adapter::Rule& rule) {
      auto action = rule.Action();
      return rule.String() + " => " + (action ? action->String() : std::string());
    });
  });
}

}  // namespace quorlane::include
