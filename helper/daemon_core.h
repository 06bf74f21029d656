// The core's own service wrapper behind a CoreWrapper that this build made.
#pragma once

#include <memory>

#include "helper/core_wrapper.h"

namespace quorlane::daemon {
class StartedService;
}

namespace corvane {

// The wrapper's StartedService, or null when `w` is not this build's own
// wrapper (a test double).
std::shared_ptr<quorlane::daemon::StartedService> DaemonWrapperOf(CoreWrapper& w);

}  // namespace corvane
