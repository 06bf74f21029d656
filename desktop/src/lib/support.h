// The live-support window: a ticket from the service opens the service's
// support page in a window of its own, or the open one comes forward.
#pragma once

#include <string>

#include "core/common/result.h"
#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/app_handle.h"

namespace tamrik {

inline constexpr const char* kSupportWindowLabel = "support";

// The support page's address for `ticket` in the UI language `lang`.
// The ticket is percent-encoded, so that whatever the service sends stays
// one query value.
std::string SupportAddress(const std::string& api_base, const std::string& ticket, std::string_view lang);

quorlane::Result<Json> OpenSupport(ApiState& state, AppHandle& app);

}  // namespace tamrik
