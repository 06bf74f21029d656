// The helper's own log: one line per message, prefixed with the local date
// and time ("2006/01/02 15:04:05 message"). Lines go to standard error
// until the log is pointed at a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane {

// Writes one line; a line feed is added when the message has none.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Sends later lines to `fd` (the log takes ownership); -1 goes back to
// standard error.
void SetLogFd(int fd);

// Sends later lines to the file at `path`, appended to and created 0600.
// A file larger than `rotate_bytes`, now or before a later line, is
// renamed to the same name with ".1" appended (replacing an older one) and
// a new file is begun. False, and the log unchanged, when it cannot be
// opened.
bool SetLogFile(const std::string& path, int64_t rotate_bytes);

// The prefix for a given time, for tests.
std::string LogPrefix(time_t when);

}  // namespace corvane
