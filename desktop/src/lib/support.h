// The live-support window: a ticket from the service opens the service's
// support page in a window of its own, or the open one comes forward.
#pragma once

#include <string>

#include "core/common/result.h"
#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/app_handle.h"

namespace tamrik {

inline constexpr const char* kSupportWindowLabel = "support";

quorlane::Result<Json> OpenSupport(ApiState& state, AppHandle& app);

}  // namespace tamrik
