// The core's own version text.
#pragma once

#include <string_view>

namespace quorlane::constant {

// Shown as "quorlane " followed by it. Not a semantic version, so no
// deprecation note ever counts as impending.
inline constexpr std::string_view CoreVersion = "unknown";

}  // namespace quorlane::constant
