// Redeeming an invitation code: an authorised POST whose reply counts as
// applied whenever it parses and its code is 0, whatever the status.
#pragma once

#include <string>

#include "core/common/result.h"
#include "desktop/src/api/api_state.h"

namespace tamrik {

quorlane::Result<Json> RedeemInvite(ApiState& state, const std::string& code);

}  // namespace tamrik
