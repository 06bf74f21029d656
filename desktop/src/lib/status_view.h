// vpn_get_status: whether the helper can be reached, whether its core is
// started, its system proxy flag and its stored settings, as one record.
// Never fails: what cannot be learnt keeps its default.
#pragma once

#include "desktop/src/lib/bridge.h"
#include "desktop/src/lib/helper_client.h"

namespace tamrik {

Json VpnGetStatus(HelperClient& helper);

}  // namespace tamrik
