// The authorised requests of the account commands: the device token as
// bearer (registering the device first when none is stored), through the
// request loop, with the reply read as the caller needs it.
#pragma once

#include <string>

#include "core/common/result.h"
#include "desktop/src/api/api_state.h"

namespace tamrik {

// GET: any JSON body of a success status, whatever its code. A 401 drops
// the stored account, registers again and repeats the request once.
quorlane::Result<Json> ApiGet(ApiState& state, const std::string& path);
// POST without a body: any JSON body of a success status.
quorlane::Result<Json> ApiPost(ApiState& state, const std::string& path);
// POST with a JSON body: success only with a success status and code 0;
// otherwise the reply's msg when it has one.
quorlane::Result<Json> ApiPostJson(ApiState& state, const std::string& path, const Json& body);

}  // namespace tamrik
