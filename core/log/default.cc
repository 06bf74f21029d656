/*
 * Keeps one lazily built logger behind a mutex and hands out shared pointers to it, so a logger
 * already handed out outlives its replacement.
 */
#include "core/log/default.h"

#include <mutex>

#include "core/log/factory.h"

namespace quorlane::log {
namespace {

const TimePoint kProcessStart = std::chrono::system_clock::now();

struct DefaultLogger {
  std::mutex mu;
  ContextLoggerPtr logger;
};

DefaultLogger& Holder() {
  static DefaultLogger holder;
  return holder;
}

}  // namespace

ContextLoggerPtr StdLogger() {
  auto& holder = Holder();
  std::lock_guard lock(holder.mu);
  // Also reached after a release or a null set; the initial logger is then built anew.
  if (!holder.logger) {
    Formatter formatter;
    formatter.base_time = kProcessStart;
    formatter.timestamp_format = std::string(kDefaultTimestampFormat);
    holder.logger = NewDefaultFactory(Context(), formatter, StderrWriter(), "", nullptr, false)->Logger();
  }
  return holder.logger;
}

void SetStdLogger(ContextLoggerPtr logger) {
  auto& holder = Holder();
  std::lock_guard lock(holder.mu);
  holder.logger = std::move(logger);
}

void ReleaseStdLogger(const ContextLoggerPtr& logger) {
  // Declared before the lock, so a factory kept alive by this pointer alone is destroyed after the
  // mutex is free.
  ContextLoggerPtr released;
  auto& holder = Holder();
  std::lock_guard lock(holder.mu);
  if (holder.logger == logger) released = std::move(holder.logger);
}

}  // namespace quorlane::log
