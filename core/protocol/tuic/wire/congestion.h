// The congestion controllers a TUIC end may name.
#pragma once

#include <string_view>

#include "core/common/result.h"
#include "core/transport/quic/config.h"

namespace quorlane::tuic {

// "cubic" (also the empty name), "new_reno" or "bbr"; any other name is
// "unknown congestion control algorithm: NAME".
Result<quic::Congestion> CongestionFromName(std::string_view name);

}  // namespace quorlane::tuic
