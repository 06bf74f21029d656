// The log file of a helper that runs as a service: "helper.log" in the work
// directory, moved aside to "helper.log.1" when it has grown past 4 MiB, at
// start or while the helper runs.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

inline constexpr int64_t kLogRotateBytes = 4 * 1024 * 1024;

// Points the helper's log at the work directory's log file. Without a
// service start, or when the file cannot be opened, the log stays on
// standard error.
void SetupLogging(const std::string& work_dir, bool as_service);

}  // namespace corvane
