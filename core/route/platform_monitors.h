// The Wi-Fi monitor and the suspend-and-resume listener the network manager
// uses, made through process-wide constructors that the platform layer
// sets at start-up. Without one, the Wi-Fi monitor reports "no wireless
// interfaces found" and no power listener exists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/result.h"

namespace quorlane::route {

class WIFIMonitor {
 public:
  // Told the SSID and BSSID (both empty when disconnected) once at start
  // and after each change.
  using Callback = std::function<void(const std::string& ssid, const std::string& bssid)>;
  virtual ~WIFIMonitor() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
  // The state now: SSID and BSSID, empty when not connected.
  virtual std::pair<std::string, std::string> ReadWIFIState() = 0;
};

using WIFIMonitorConstructor = std::function<Result<std::shared_ptr<WIFIMonitor>>(WIFIMonitor::Callback)>;
void SetWIFIMonitorConstructor(WIFIMonitorConstructor constructor);
Result<std::shared_ptr<WIFIMonitor>> NewWIFIMonitor(WIFIMonitor::Callback callback);

enum class PowerEvent { kSuspend, kResume, kAutomaticResume };

class PowerListener {
 public:
  using Callback = std::function<void(PowerEvent)>;
  virtual ~PowerListener() = default;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
};

// An empty constructor means the system offers no power events: the
// manager then runs without a listener and without a warning.
using PowerListenerConstructor = std::function<Result<std::shared_ptr<PowerListener>>(PowerListener::Callback)>;
void SetPowerListenerConstructor(PowerListenerConstructor constructor);
PowerListenerConstructor GetPowerListenerConstructor();

}  // namespace quorlane::route
