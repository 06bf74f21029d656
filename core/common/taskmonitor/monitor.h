// Warns when one step of a sequence takes longer than it should: the line
// reads the step's name followed by " take too much time to finish!".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/common/taskmonitor/clock.h"
#include "core/common/log/logger.h"

namespace quorlane::taskmonitor {

// How long a component's start step and close step may take before the
// monitor warns.
inline constexpr std::chrono::seconds kStartStepWarning{10};
inline constexpr std::chrono::seconds kCloseStepWarning{5};

class Monitor {
 public:
  Monitor(log::Logger& logger, Duration timeout);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Arms the timer for a step; one step at a time.
  void Start(std::string name);
  // Ends the step without a line when it was quick enough.
  void Finish();

 private:
  log::Logger* logger_;
  Duration timeout_;
  std::shared_ptr<std::string> name_;
  std::unique_ptr<Timer> timer_;
};

// Runs `step` under a monitor that warns when it takes longer than
// `warn_after`; returns the step's error.
template <class F>
Error Monitored(log::Logger& logger, Duration warn_after, std::string name, F step) {
  Monitor monitor(logger, warn_after);
  monitor.Start(std::move(name));
  Error err = step();
  monitor.Finish();
  return err;
}

}  // namespace quorlane::taskmonitor
