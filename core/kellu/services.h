// Small shared services a core instance puts into its context.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/kellu/hooks.h"

namespace quorlane::kellu {

// Reports whether the device or the network is paused; by default nothing
// ever is.
class PauseManager {
 public:
  virtual ~PauseManager() = default;
  virtual bool IsDevicePaused() const { return false; }
  virtual bool IsNetworkPaused() const { return false; }
};

// The time source of TLS and the other time-sensitive components: the NTP
// client once one is set, else the system clock.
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

}  // namespace quorlane::kellu
