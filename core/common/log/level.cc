/*
 * Converts levels to names and back through one table indexed by level number, so its order must
 * match the kLevel constants.
 */
#include "core/common/log/level.h"

#include <array>
#include <string>

namespace quorlane::log {
namespace {
constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
}

std::string_view FormatLevel(Level level) { return level < kNames.size() ? kNames[level] : "unknown"; }

Result<Level> ParseLevel(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (text == kNames[i]) return static_cast<Level>(i);
  // Accepted on reading only; FormatLevel gives "warn" back.
  if (text == "warning") return kLevelWarn;
  return Error::New("unknown log level: " + std::string(text));
}

}  // namespace quorlane::log
