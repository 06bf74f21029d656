/*
 * Each step gets a one-shot timer that is stopped when the step ends, so the warning is logged
 * just for a step that outlasts the timeout.
 */
#include "core/common/taskmonitor/monitor.h"

namespace quorlane::taskmonitor {

Monitor::Monitor(log::Logger& logger, Duration timeout) : logger_(&logger), timeout_(timeout) {}

Monitor::~Monitor() { Finish(); }

void Monitor::Start(std::string name) {
  Finish();
  name_ = std::make_shared<std::string>(std::move(name));
  timer_ = CurrentClock().AfterFunc(
      timeout_, [logger = logger_, name = name_] { logger->Warn(*name, " take too much time to finish!"); });
}

void Monitor::Finish() {
  if (timer_) timer_->Stop();
  timer_.reset();
}

}  // namespace quorlane::taskmonitor
