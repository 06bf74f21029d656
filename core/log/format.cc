/*
 * Builds a log line by appending its pieces to one string. Formatter's two methods take the ID
 * from the context and share BuildLine, which picks one of three time forms and then adds ID
 * prefix, tag and message. They differ in how they end the line, and FormatWithSimple also builds
 * the plain text. The helpers keep no state between calls, so several threads can format at once
 * as long as the Formatter is not changed.
 */
#include "core/log/format.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace quorlane::log {
namespace {

constexpr std::string_view kEsc = "\x1b[";
constexpr std::string_view kReset = "\x1b[0m";

int LevelColor(Level level) {
  switch (level) {
    case kLevelPanic:
    case kLevelFatal:
    case kLevelError:
      return 31;
    case kLevelWarn:
      return 33;
    case kLevelInfo:
      return 36;
    case kLevelDebug:
    case kLevelTrace:
      return 37;
    default:
      return 0;
  }
}

std::string_view LevelText(Level level) {
  static constexpr std::string_view kTexts[] = {"PANIC", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  // The table is indexed by the level's number, so its order has to follow the level values.
  return level < std::size(kTexts) ? kTexts[level] : "UNKNOWN";
}

// Every line of the core is formatted for the platform writer, whatever
// the level, so the pieces are appended directly rather than through
// format strings.
template <typename Int>
void AppendInt(std::string& out, Int value) {
  const fmt::format_int text(value);
  out.append(text.data(), text.size());
}

// A non-negative `value` with leading zeros up to `width` digits.
void AppendPadded(std::string& out, long long value, size_t width) {
  const fmt::format_int text(value);
  // Pads 7 at width 2 to "07"; a value wider than `width` is kept whole, so 12345 at width 4 stays
  // "12345".
  if (text.size() < width) out.append(width - text.size(), '0');
  out.append(text.data(), text.size());
}

void AppendLevel(std::string& out, Level level, bool colors) {
  int color = colors ? LevelColor(level) : 0;
  if (color) {
    out += kEsc;
    AppendInt(out, color);
    out += 'm';
  }
  out += LevelText(level);
  if (color) out += kReset;
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // A negative duration, as after a clock was set back, lands here too: minus two seconds gives
  // "-2000ms".
  if (d < 1s) {
    AppendInt(out, duration_cast<milliseconds>(d).count());
    out += "ms";
    return;
  }
  if (d < 1min) {
    auto whole = duration_cast<seconds>(d);
    AppendInt(out, whole.count());
    out += '.';
    // Cuts to hundredths instead of rounding: 1.059s leaves 59ms, 59 / 10 is 5, and padding makes
    // it "1.05s".
    AppendPadded(out, duration_cast<milliseconds>(d - whole).count() / 10, 2);
    out += 's';
    return;
  }
  auto minutes = duration_cast<std::chrono::minutes>(d);
  AppendInt(out, minutes.count());
  out += 'm';
  AppendInt(out, duration_cast<seconds>(d - minutes).count());
  out += 's';
}

// "[ID elapsed] ", the ID coloured when asked.
void AppendIDPrefix(std::string& out, const ID& id, TimePoint now, bool colors) {
  out += '[';
  if (colors) {
    out += kEsc;
    out += "38;5;";
    AppendInt(out, IDColor(id.id));
    out += 'm';
    AppendInt(out, id.id);
    out += kReset;
  } else {
    AppendInt(out, id.id);
  }
  out += ' ';
  AppendDuration(out, now - id.created_at);
  out += "] ";
}

void AppendMessage(std::string& out, const std::optional<ID>& id, std::string_view tag, std::string_view message,
                   TimePoint now, bool colors) {
  if (id) AppendIDPrefix(out, *id, now, colors);
  if (!tag.empty()) {
    out += tag;
    out += ": ";
  }
  out += message;
}

void AppendTimestamp(std::string& out, const std::string& format, TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[128];
  // Returns 0 when the text does not fit the buffer, and then no time is appended.
  size_t n = std::strftime(buf, sizeof buf, format.c_str(), &local);
  out.append(buf, n);
}

std::string BuildLine(const Formatter& f, const std::optional<ID>& id, Level level, std::string_view tag,
                      std::string_view message, TimePoint now) {
  std::string out;
  out.reserve(message.size() + tag.size() + 64);
  bool colors = !f.disable_colors;
  // Tested first, so it wins when full_timestamp is set as well.
  if (f.disable_timestamp) {
    AppendLevel(out, level, colors);
    out += ' ';
  } else if (f.full_timestamp) {
    AppendTimestamp(out, f.timestamp_format, now);
    out += ' ';
    AppendLevel(out, level, colors);
    out += ' ';
  } else {
    AppendLevel(out, level, colors);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - f.base_time).count();
    if (seconds >= 0) {
      out += '[';
      AppendPadded(out, seconds, 4);
      out += "] ";
    } else {
      // `now` lies before the base time. The sign counts in the width here, so -5 gives "-005",
      // where AppendPadded would give "00-5".
      fmt::format_to(std::back_inserter(out), "[{:04d}] ", seconds);
    }
  }
  AppendMessage(out, id, tag, message, now, colors);
  return out;
}

void EndWithLineFeed(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
}

}  // namespace

// Maps the ID onto the 6x6x6 colour cube, which starts at index 16, and mirrors a colour below the
// luminance limit into a bright one. ID 42 gives r 1, g 1, b 0 and a luminance of about 47, so the
// result is 16 + (215 - 42) = 189.
int IDColor(uint32_t id) {
  int c = static_cast<int>(id & 0xff) % 215;
  int r = c / 36, g = (c % 36) / 6, b = c % 6;
  float luminance = 0.2126f * static_cast<float>(51 * r) + 0.7152f * static_cast<float>(51 * g) +
                    0.0722f * static_cast<float>(51 * b);
  return luminance < 60 ? 16 + (215 - c) : 16 + c;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

std::string Formatter::Format(const Context& ctx, Level level, std::string_view tag, std::string_view message,
                              TimePoint now) const {
  std::string line = BuildLine(*this, IDFromContext(ctx), level, tag, message, now);
  if (disable_line_break) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
  } else {
    EndWithLineFeed(line);
  }
  return line;
}

// Does not look at disable_line_break. The ID is looked up once for both texts, and the simple one
// keeps a line feed the message already ends in.
std::pair<std::string, std::string> Formatter::FormatWithSimple(const Context& ctx, Level level, std::string_view tag,
                                                                std::string_view message, TimePoint now) const {
  auto id = IDFromContext(ctx);
  std::string line = BuildLine(*this, id, level, tag, message, now);
  EndWithLineFeed(line);
  std::string simple;
  simple.reserve(message.size() + tag.size() + (id ? 24 : 0));
  AppendMessage(simple, id, tag, message, now, false);
  return {std::move(line), std::move(simple)};
}

}  // namespace quorlane::log
