// Process-wide constructor hooks through which a core instance creates the
// components that live in other parts of the program: the controller, the
// cache file, the V2Ray API server and the NTP client. Each is set once at
// start-up, before any core instance exists.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/adapter/clash_server.h"
#include "core/adapter/time_service.h"
#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/network/dialer.h"
#include "core/log/factory.h"
#include "core/option/options.h"

namespace quorlane::kellu {

// Makes the controller; an empty hook counts as "invalid argument".
using ClashServerConstructor = std::function<Result<std::shared_ptr<adapter::ClashServer>>(
    const quorlane::Context& ctx, log::FactoryPtr log_factory, option::ClashAPIOptions options)>;
void SetClashServerConstructor(ClashServerConstructor constructor);
ClashServerConstructor GetClashServerConstructor();

// Makes the cache file, which registers itself in the context's service
// registry; with an empty hook no cache file is created.
using CacheFileConstructor = std::function<Result<std::shared_ptr<adapter::Lifecycle>>(
    const quorlane::Context& ctx, option::CacheFileOptions options)>;
void SetCacheFileConstructor(CacheFileConstructor constructor);
CacheFileConstructor GetCacheFileConstructor();

// Makes the V2Ray API server; this build's hook always fails with
// "v2ray api is not included in this build, rebuild with -tags with_v2ray_api".
using V2RayServerConstructor = std::function<Result<std::shared_ptr<adapter::Lifecycle>>(
    adapter::LoggerPtr logger, option::V2RayAPIOptions options)>;
void SetV2RayServerConstructor(V2RayServerConstructor constructor);
V2RayServerConstructor GetV2RayServerConstructor();

using adapter::NTPService;
using adapter::TimeService;

struct NTPClientOptions {
  network::DialerPtr dialer;
  adapter::LoggerPtr logger;
  network::Socksaddr server;
  std::chrono::nanoseconds interval{0};
  bool write_to_system = false;
};

// Makes the NTP client (core/ntp/); with an empty hook an enabled "ntp"
// section fails with "NTP client is not available in this build".
using NTPServiceConstructor =
    std::function<Result<std::shared_ptr<NTPService>>(const quorlane::Context& ctx, NTPClientOptions options)>;
void SetNTPServiceConstructor(NTPServiceConstructor constructor);
NTPServiceConstructor GetNTPServiceConstructor();

}  // namespace quorlane::kellu
