/*
 * Sets the machine's clock through a setter shared by the whole process: SetSystemClock calls
 * whichever setter is current, and ReplaceSystemClockSetter swaps it under the same mutex.
 */
#include "core/ntp/system_clock.h"

#include <time.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace quorlane::ntp {
namespace {

Error SetRealtimeClock(Clock::time_point time) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Floor rather than truncation keeps tv_nsec from going negative before the epoch: -0.5 s
  // becomes -1 s plus 500000000 ns.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>((since - seconds).count());
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) return Error::New(std::string("set system clock: ") + std::strerror(errno));
  return {};
}

std::mutex& SetterMutex() {
  static std::mutex mu;
  return mu;
}
SystemClockSetter& Setter() {
  static SystemClockSetter setter = SetRealtimeClock;
  return setter;
}

}  // namespace

SystemClockSetter ReplaceSystemClockSetter(SystemClockSetter setter) {
  std::lock_guard lock(SetterMutex());
  SystemClockSetter previous = std::move(Setter());
  Setter() = setter ? std::move(setter) : SystemClockSetter(SetRealtimeClock);
  return previous;
}

Error SetSystemClock(Clock::time_point time) {
  SystemClockSetter setter;
  {
    // The lock covers only the copy, so a setter may itself call ReplaceSystemClockSetter without
    // deadlock.
    std::lock_guard lock(SetterMutex());
    setter = Setter();
  }
  return setter(time);
}

}  // namespace quorlane::ntp
