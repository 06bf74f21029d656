// The clock both VMess ends read the header's time from: the core's time
// service when the context has one, so a corrected clock agrees with the
// peer's, else the system clock.
#pragma once

#include "core/common/context.h"
#include "core/protocol/vmess/wire/server.h"

namespace quorlane::vmess {

// Never empty.
UnixClock UnixClockFromContext(const Context& ctx);

}  // namespace quorlane::vmess
