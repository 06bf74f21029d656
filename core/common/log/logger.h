// Loggers: one operation per level, with and without a context. The
// message is the text forms of the values, concatenated without separators.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/common/context.h"
#include "core/common/log/level.h"

namespace quorlane::log {

namespace detail {

template <typename T>
void AppendValue(fmt::memory_buffer& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    std::string_view text = value;
    out.append(text.data(), text.data() + text.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    std::string_view text = value ? "true" : "false";
    out.append(text.data(), text.data() + text.size());
  } else if constexpr (std::is_enum_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (requires {
                         { value.Text() } -> std::convertible_to<std::string_view>;
                       }) {
    AppendValue(out, value.Text());  // errors
  } else if constexpr (requires {
                         { value.String() } -> std::convertible_to<std::string_view>;
                       }) {
    AppendValue(out, value.String());  // addresses and other named values
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

const Context& EmptyContext();

}  // namespace detail

// Inside classes derived from these, the member `Error` hides the error
// type: write `quorlane::Error` there.
class Logger {
 public:
  virtual ~Logger() = default;

  // False when a message at `level` can go nowhere, whatever its context:
  // lets the operations skip building the message.
  virtual bool Wants(log::Level level) const = 0;
  // Logs one built message. `ctx` may carry a log ID and a level override.
  virtual void Log(const Context& ctx, log::Level level, std::string_view message) = 0;

  template <typename... A>
  void Trace(const A&... values) {
    Emit(detail::EmptyContext(), kLevelTrace, values...);
  }
  template <typename... A>
  void Debug(const A&... values) {
    Emit(detail::EmptyContext(), kLevelDebug, values...);
  }
  template <typename... A>
  void Info(const A&... values) {
    Emit(detail::EmptyContext(), kLevelInfo, values...);
  }
  template <typename... A>
  void Warn(const A&... values) {
    Emit(detail::EmptyContext(), kLevelWarn, values...);
  }
  template <typename... A>
  void Error(const A&... values) {
    Emit(detail::EmptyContext(), kLevelError, values...);
  }
  // Ends the process with exit code 1 once the line is written.
  template <typename... A>
  void Fatal(const A&... values) {
    Emit(detail::EmptyContext(), kLevelFatal, values...);
  }
  // Aborts the process, reporting the line.
  template <typename... A>
  void Panic(const A&... values) {
    Emit(detail::EmptyContext(), kLevelPanic, values...);
  }

 protected:
  template <typename... A>
  void Emit(const Context& ctx, log::Level level, const A&... values) {
    if (!Wants(level)) return;
    fmt::memory_buffer message;
    (detail::AppendValue(message, values), ...);
    Log(ctx, level, std::string_view(message.data(), message.size()));
  }
};

class ContextLogger : public Logger {
 public:
  template <typename... A>
  void TraceContext(const Context& ctx, const A&... values) {
    Emit(ctx, kLevelTrace, values...);
  }
  template <typename... A>
  void DebugContext(const Context& ctx, const A&... values) {
    Emit(ctx, kLevelDebug, values...);
  }
  template <typename... A>
  void InfoContext(const Context& ctx, const A&... values) {
    Emit(ctx, kLevelInfo, values...);
  }
  template <typename... A>
  void WarnContext(const Context& ctx, const A&... values) {
    Emit(ctx, kLevelWarn, values...);
  }
  template <typename... A>
  void ErrorContext(const Context& ctx, const A&... values) {
    Emit(ctx, kLevelError, values...);
  }
  template <typename... A>
  void FatalContext(const Context& ctx, const A&... values) {
    Emit(ctx, kLevelFatal, values...);
  }
  template <typename... A>
  void PanicContext(const Context& ctx, const A&... values) {
    Emit(ctx, kLevelPanic, values...);
  }
};

using ContextLoggerPtr = std::shared_ptr<ContextLogger>;

}  // namespace quorlane::log
