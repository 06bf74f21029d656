// Log levels: a smaller number is more severe. A message is written when
// its level is at most the factory's level.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/common/result.h"

namespace quorlane::log {

using Level = uint8_t;

inline constexpr Level kLevelPanic = 0;
inline constexpr Level kLevelFatal = 1;
inline constexpr Level kLevelError = 2;
inline constexpr Level kLevelWarn = 3;
inline constexpr Level kLevelInfo = 4;
inline constexpr Level kLevelDebug = 5;
inline constexpr Level kLevelTrace = 6;

// "panic" … "trace"; "unknown" for any other number.
std::string_view FormatLevel(Level level);
// The exact lower-case names, and "warning" for warn; otherwise
// "unknown log level: " and the text.
Result<Level> ParseLevel(std::string_view text);

}  // namespace quorlane::log
