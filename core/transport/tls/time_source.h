// The clock TLS checks certificates against: the core's time service when
// the context has one (NTP-corrected), else the system clock.
#pragma once

#include <chrono>
#include <functional>

#include "core/common/context.h"

namespace quorlane::tls {

using TimeFunc = std::function<std::chrono::system_clock::time_point()>;

// Never empty.
TimeFunc TimeFuncFromContext(const Context& ctx);

}  // namespace quorlane::tls
