// The Wi-Fi monitor and the suspend-and-resume listener the network manager
// uses, made through process-wide constructors that the platform layer
// sets at start-up. Without one, the Wi-Fi monitor reports "no wireless
// interfaces found" and no power listener exists.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/common/network/conn.h"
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

// A monitor reads the system's notices on `executor`, an I/O thread of the
// core, and calls back from there.
using WIFIMonitorConstructor =
    std::function<Result<std::shared_ptr<WIFIMonitor>>(network::Executor executor, WIFIMonitor::Callback)>;
void SetWIFIMonitorConstructor(WIFIMonitorConstructor constructor);
Result<std::shared_ptr<WIFIMonitor>> NewWIFIMonitor(network::Executor executor, WIFIMonitor::Callback callback);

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
using PowerListenerConstructor =
    std::function<Result<std::shared_ptr<PowerListener>>(network::Executor executor, PowerListener::Callback)>;
void SetPowerListenerConstructor(PowerListenerConstructor constructor);
PowerListenerConstructor GetPowerListenerConstructor();

}  // namespace quorlane::route
