// Signing out in three places, in this order: the helper forgets the
// subscription, the service signs the device out, the stored account is
// deleted. Only a failed sign-out at the service keeps the account file's
// deletion from being the last word: the file goes either way.
#pragma once

#include "core/common/result.h"
#include "desktop/src/api/api_state.h"
#include "desktop/src/lib/helper_client.h"

namespace tamrik {

quorlane::Result<Json> SignOut(HelperClient& helper, ApiState& state);

}  // namespace tamrik
