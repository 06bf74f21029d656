// Fetching the client configuration without a device token: an accepted
// reply replaces the kept copy (memory and file); anything else falls back
// to the kept copy, so the caller always gets a value.
#pragma once

#include "desktop/src/api/api_state.h"

namespace tamrik {

// The accepted document, else the kept one, else null.
Json FetchClientConfig(ApiState& state);

}  // namespace tamrik
