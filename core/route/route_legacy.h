// Destination names that older clients sent to ask a server-wide multiplex
// or UDP-over-TCP session; such streams are refused with a hint.
#pragma once

#include <string_view>

#include "core/transport/mux/names.h"
#include "core/transport/uot/names.h"

namespace quorlane::route {

// The marker names: ours under "quorlane.arpa" (a name that never resolves),
// and the one V2Ray clients send for their multiplex.
inline constexpr std::string_view kMultiplexDestination = mux::kDestinationName;
inline constexpr std::string_view kV2RayMultiplexDestination = "v1.mux.cool";
inline constexpr std::string_view kLegacyUoTDestination = uot::kLegacyMagicAddress;
inline constexpr std::string_view kUoTDestination = uot::kMagicAddress;

// The refusal for a stream to one of the marker names (compared exactly),
// else null.
inline const char* LegacyDestinationRefusal(std::string_view domain) {
  if (domain == kMultiplexDestination)
    return "global multiplex is deprecated since quorlane v1.7.0, enable multiplex in Inbound fields instead.";
  if (domain == kV2RayMultiplexDestination)
    return "global multiplex (v2ray legacy) not supported since quorlane v1.7.0.";
  if (domain == kLegacyUoTDestination) return "global UoT (legacy) not supported since quorlane v1.7.0.";
  if (domain == kUoTDestination) return "global UoT not supported since quorlane v1.7.0.";
  return nullptr;
}

}  // namespace quorlane::route
