#pragma once
// Instants as the control API carries them: milliseconds since the Unix epoch.
#include <chrono>
#include <cstdint>

namespace quorlane::daemon {

inline int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace quorlane::daemon
