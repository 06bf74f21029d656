// Whether the device (suspended) or the network (no default interface) is
// paused. The network manager sets it; components with periodic work read
// it and stop while paused.
#pragma once

#include <atomic>

namespace quorlane::adapter {

class PauseManager {
 public:
  virtual ~PauseManager() = default;
  bool IsDevicePaused() const { return device_.load(std::memory_order_acquire); }
  bool IsNetworkPaused() const { return network_.load(std::memory_order_acquire); }
  void DevicePause() { device_.store(true, std::memory_order_release); }
  void DeviceWake() { device_.store(false, std::memory_order_release); }
  void NetworkPause() { network_.store(true, std::memory_order_release); }
  void NetworkWake() { network_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> device_{false};
  std::atomic<bool> network_{false};
};

}  // namespace quorlane::adapter
