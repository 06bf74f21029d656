/*
 * Connects concrete services to the hooks through which other parts of the core construct them,
 * and registers the sniffers and QUIC constructors.
 */
#include "core/include/hooks.h"

#include <mutex>

#include "core/experimental/cachefile/cache_file.h"
#include "core/experimental/clashapi/server.h"
#include "core/kellu/hooks.h"
#include "core/ntp/service.h"
#include "core/route/sniffers.h"
#include "core/transport/v2ray/quic/quic.h"

namespace quorlane::include {

void RegisterCoreHooks() {
  static std::once_flag once;
  // Repeated calls do nothing, and concurrent callers wait until the first has finished
  // registering.
  std::call_once(once, [] {
    kellu::SetClashServerConstructor(clashapi::NewServer);
    kellu::SetCacheFileConstructor(cachefile::NewService);
    // The NTP service takes its own options type, so this adapter moves the fields across and
    // returns the result as the interface pointer.
    kellu::SetNTPServiceConstructor(
        [](const Context& ctx, kellu::NTPClientOptions options) -> Result<std::shared_ptr<kellu::NTPService>> {
          auto service = ntp::Service::New(ctx, {std::move(options.dialer), std::move(options.logger),
                                                 options.server, options.interval, options.write_to_system});
          if (!service) return service.error();
          return std::shared_ptr<kellu::NTPService>(std::move(*service));
        });
    route::RegisterSniffers();
    v2ray::RegisterQUICConstructor(v2ray::NewQUICServer, v2ray::NewQUICClient);
  });
}

}  // namespace quorlane::include
