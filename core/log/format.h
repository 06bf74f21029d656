// The text of a log line in its three forms: default (level, then seconds
// since a base time in brackets), full time stamps, and none.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/context.h"
#include "core/common/log/id.h"
#include "core/common/log/level.h"

namespace quorlane::log {

// The local zone offset, date and time: "+0100 2024-05-01 13:04:05".
inline constexpr std::string_view kDefaultTimestampFormat = "%z %Y-%m-%d %H:%M:%S";

struct Formatter {
  TimePoint base_time;
  bool disable_colors = false;
  bool disable_timestamp = false;
  bool full_timestamp = false;
  std::string timestamp_format;  // strftime form, local time
  bool disable_line_break = false;

  // The whole line of a message logged at `now` (ID prefix taken from the
  // context), ending in exactly one line feed unless line breaks are off,
  // in which case one trailing line feed is removed.
  std::string Format(const Context& ctx, Level level, std::string_view tag, std::string_view message,
                     TimePoint now) const;
  // The whole line as Format, always ending in one line feed, and the
  // simple line: tag, message and an uncoloured ID prefix, nothing added.
  std::pair<std::string, std::string> FormatWithSimple(const Context& ctx, Level level, std::string_view tag,
                                                       std::string_view message, TimePoint now) const;
};

// 532ms, 1.05s, 2m5s.
std::string FormatDuration(std::chrono::nanoseconds d);

// The 256-colour palette index an ID is shown in (16..231).
int IDColor(uint32_t id);

}  // namespace quorlane::log
