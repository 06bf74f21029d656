/*
 * Keeps the platform's two constructors in process-wide variables behind one mutex. Setters
 * replace them, and readers take a copy. A later set affects only monitors made afterwards.
 */
#include "core/route/platform_monitors.h"

#include <mutex>

namespace quorlane::route {
namespace {

std::mutex mu;
WIFIMonitorConstructor wifi_constructor;
PowerListenerConstructor power_constructor;

}  // namespace

void SetWIFIMonitorConstructor(WIFIMonitorConstructor constructor) {
  std::lock_guard lock(mu);
  wifi_constructor = std::move(constructor);
}

Result<std::shared_ptr<WIFIMonitor>> NewWIFIMonitor(network::Executor executor, WIFIMonitor::Callback callback) {
  // Runs on a copy outside the lock, so a constructor may take its time or call the setters
  // without deadlocking.
  WIFIMonitorConstructor constructor;
  {
    std::lock_guard lock(mu);
    constructor = wifi_constructor;
  }
  if (!constructor) return Error::New("no wireless interfaces found");
  return constructor(std::move(executor), std::move(callback));
}

void SetPowerListenerConstructor(PowerListenerConstructor constructor) {
  std::lock_guard lock(mu);
  power_constructor = std::move(constructor);
}

PowerListenerConstructor GetPowerListenerConstructor() {
  std::lock_guard lock(mu);
  return power_constructor;
}

}  // namespace quorlane::route
