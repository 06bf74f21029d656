// The network manager: the core's view of the machine's network. It owns
// the interface finder, the network-change and default-interface monitors,
// the route section's dial defaults, the Wi-Fi state and the power
// listener; when the default interface changes, or the machine sleeps or
// wakes, it pauses or wakes the network and resets it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/adapter/network_manager.h"
#include "core/adapter/pause_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/result.h"
#include "core/option/options.h"
#include "core/route/interface_finder.h"
#include "core/route/interface_monitor.h"
#include "core/route/platform_monitors.h"

namespace quorlane::route {

class NetworkManager final : public adapter::NetworkManager, public std::enable_shared_from_this<NetworkManager> {
 public:
  NetworkManager(Context ctx, adapter::LoggerPtr logger);
  ~NetworkManager() override;

  Error Start(adapter::StartStage stage) override;
  Error Close() override;

  adapter::NetworkOptions DefaultOptions() const override { return default_options_; }
  std::shared_ptr<network::InterfaceFinder> InterfaceFinder() const override { return finder_; }
  Error UpdateInterfaces() override { return finder_->Update(); }
  bool AutoDetectInterface() const override { return auto_detect_interface_; }
  network::ControlFunc AutoDetectInterfaceFunc() const override;
  uint32_t AutoRedirectOutputMark() const override { return auto_redirect_mark_.load(std::memory_order_relaxed); }
  Error RegisterAutoRedirectOutputMark(uint32_t mark) override;
  network::ControlFunc AutoRedirectOutputMarkFunc() const override;

  std::optional<adapter::NetworkInterface> DefaultNetworkInterface() const override;
  std::vector<adapter::NetworkInterface> NetworkInterfaces() const override;
  std::vector<adapter::NetworkInterface> Interfaces() const override;
  std::shared_ptr<adapter::InterfaceMonitor> InterfaceMonitor() const override { return interface_monitor_; }
  std::shared_ptr<route::NetworkMonitor> NetworkMonitor() const { return network_monitor_; }
  adapter::WIFIState WIFIState() const override;
  bool NeedWIFIState() const override { return need_wifi_state_; }
  void UpdateWIFIState() override;
  void Initialize(const std::vector<std::shared_ptr<adapter::RuleSet>>& rule_sets) override;
  void ResetNetwork() override;

 private:
  friend Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const Context& ctx, adapter::LoggerPtr logger,
                                                                   const option::RouteOptions& route,
                                                                   const option::DNSOptions& dns);
  void OnInterfaceUpdate(const std::optional<adapter::NetworkInterface>& iface);
  void OnPowerEvent(PowerEvent event);
  void OnWIFIStateChanged(const std::string& ssid, const std::string& bssid);

  Context ctx_;
  adapter::LoggerPtr logger_;
  std::shared_ptr<route::InterfaceFinder> finder_;
  bool auto_detect_interface_ = false;
  adapter::NetworkOptions default_options_;
  // Set at start while dialers may already open sockets.
  std::atomic<uint32_t> auto_redirect_mark_{0};
  std::shared_ptr<route::NetworkMonitor> network_monitor_;
  std::shared_ptr<DefaultInterfaceMonitor> interface_monitor_;
  std::shared_ptr<PowerListener> power_listener_;  // written in the start stage
  std::shared_ptr<adapter::PauseManager> pause_manager_;
  std::atomic<bool> need_wifi_state_{false};
  std::shared_ptr<WIFIMonitor> wifi_monitor_;  // written in the post-start stage
  mutable std::mutex monitors_mu_;             // guards the two monitors above
  adapter::WIFIState wifi_state_;
  mutable std::shared_mutex wifi_mu_;
  std::atomic<bool> started_{false};
};

// Refuses route options this platform cannot honour or that conflict; the
// monitors are made here and started in the "initialize" stage.
Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const Context& ctx, adapter::LoggerPtr logger,
                                                          const option::RouteOptions& route,
                                                          const option::DNSOptions& dns);

}  // namespace quorlane::route
