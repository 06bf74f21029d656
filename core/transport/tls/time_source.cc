/*
 * Picks a clock from the context; the returned function captures the wrapper, so each call reads
 * the service's current time.
 */
#include "core/transport/tls/time_source.h"

#include "core/adapter/time_service.h"
#include "core/common/service/registry.h"

namespace quorlane::tls {

TimeFunc TimeFuncFromContext(const Context& ctx) {
  if (auto wrapper = service::FromContext<adapter::TimeServiceWrapper>(ctx))
    return [wrapper] { return wrapper->Now(); };
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace quorlane::tls
