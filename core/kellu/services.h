// Small shared services a core instance puts into its context.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/adapter/time_service.h"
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

using adapter::TimeServiceWrapper;

}  // namespace quorlane::kellu
