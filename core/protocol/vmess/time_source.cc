/*
 * Chooses where VMess gets its Unix time, in whole seconds.
 */
#include "core/protocol/vmess/time_source.h"

#include <chrono>

#include "core/adapter/time_service.h"
#include "core/common/service/registry.h"

namespace quorlane::vmess {

UnixClock UnixClockFromContext(const Context& ctx) {
  auto wrapper = service::FromContext<adapter::TimeServiceWrapper>(ctx);
  if (!wrapper) return SystemUnixNow;
  // The lambda keeps the wrapper and asks it on each call, so later changes of its time show.
  return [wrapper] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(wrapper->Now().time_since_epoch()).count());
  };
}

}  // namespace quorlane::vmess
