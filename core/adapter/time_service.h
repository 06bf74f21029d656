// The time source of TLS and the other time-sensitive components: the NTP
// client once one is set, else the system clock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "core/adapter/lifecycle.h"

namespace quorlane::adapter {

// The time the NTP client keeps.
class TimeService {
 public:
  virtual ~TimeService() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The NTP client: started at the "start" stage, closed once, and a source
// of time.
class NTPService : public Lifecycle, public TimeService {};

class TimeServiceWrapper {
 public:
  void Set(std::shared_ptr<TimeService> service) {
    std::lock_guard lock(mu_);
    service_ = std::move(service);
  }
  std::chrono::system_clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return service_ ? service_->Now() : std::chrono::system_clock::now();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TimeService> service_;
};

}  // namespace quorlane::adapter
