// The one way "write_to_system" sets the machine's clock. Tests replace the
// setter, so that no test ever changes the clock of the machine it runs on.
#pragma once

#include <functional>

#include "core/common/error.h"
#include "core/common/ntp/packet.h"

namespace quorlane::ntp {

using SystemClockSetter = std::function<Error(Clock::time_point)>;

// Installs `setter` for the whole process and returns the one it replaces;
// an empty setter restores the real one.
SystemClockSetter ReplaceSystemClockSetter(SystemClockSetter setter);

// Sets the machine's clock to `time` through the current setter.
Error SetSystemClock(Clock::time_point time);

}  // namespace quorlane::ntp
