/*
 * Turns platform notices about interfaces, Wi-Fi and power into pauses, wakes and resets of the
 * core, and supplies the socket hooks that bind or mark outgoing connections. The factory fills in
 * a manager from the options and wires the interface callback; Start then brings the monitors up
 * by stage, and Close takes them down. Interface and power events end in ResetNetwork, which drops
 * connections and tells endpoints, inbounds and outbounds. Wi-Fi notices and direct reads meet in
 * OnWIFIStateChanged, which stores the state. Rule sets must be handed to Initialize before the
 * post-start stage, where the need for a Wi-Fi monitor is decided.
 */
#include "core/route/network.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/adapter/connections.h"
#include "core/adapter/endpoint.h"
#include "core/adapter/inbound.h"
#include "core/adapter/outbound_manager.h"
#include "core/adapter/rule_set.h"
#include "core/adapter/wifi.h"
#include "core/common/network/errors.h"
#include "core/common/network/io_pool.h"
#include "core/common/network/socksaddr.h"
#include "core/common/service/registry.h"
#include "core/common/taskmonitor/monitor.h"
#include "core/route/rule_scan.h"

namespace quorlane::route {

namespace {

using taskmonitor::kCloseStepWarning;
using taskmonitor::kStartStepWarning;

using taskmonitor::Monitored;

// Serves route rules and DNS rules alike, being a template over the two Wi-Fi fields; either list
// being non-empty is enough.
template <class D>
bool IsWIFIRule(const D& r) {
  return !r.wifi_ssid.empty() || !r.wifi_bssid.empty();
}

// Ties the socket to an interface by index rather than name, so a rename does not matter. errno is
// read straight after the failed call, before anything can overwrite it.
Error BindIndex(int fd, int index) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) != 0)
    return SysError("SETSOCKOPT SO_BINDTOIFINDEX", errno);
  return {};
}

template <class T>
void TellInterfaceUpdated(const std::vector<std::shared_ptr<T>>& items) {
  for (const auto& item : items)
    item->InterfaceUpdated();
}

}  // namespace

// Leaves the finder, monitors and defaults unset; NewNetworkManager fills them in as a friend, so
// an object made directly is not ready for Start.
NetworkManager::NetworkManager(Context ctx, adapter::LoggerPtr logger)
    : ctx_(std::move(ctx)), logger_(std::move(logger)) {}

NetworkManager::~NetworkManager() {
  // The pointer is null when the factory gave up on conflicting options before making the
  // monitors.
  if (interface_monitor_) interface_monitor_->SetCallback({});
}

Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const Context& ctx, adapter::LoggerPtr logger,
                                                          const option::RouteOptions& route,
                                                          const option::DNSOptions& dns) {
  if (route.override_android_vpn) return Error::New("`override_android_vpn` is only supported on Android");
  auto manager = std::make_shared<NetworkManager>(ctx, std::move(logger));
  manager->finder_ = std::make_shared<route::InterfaceFinder>();
  manager->pause_manager_ = service::FromContext<adapter::PauseManager>(ctx);
  // The DNS rules are scanned only if no route rule asks for Wi-Fi. A false result is not final:
  // Initialize can still raise the flag for a rule set.
  manager->need_wifi_state_ = HasRule(route.rules, [](const auto& r) { return IsWIFIRule(r); }) ||
                              HasRule(dns.rules, [](const auto& r) { return IsWIFIRule(r); });
  manager->auto_detect_interface_ = route.auto_detect_interface;

  adapter::NetworkOptions& defaults = manager->default_options_;
  defaults.bind_interface = route.default_interface;
  defaults.routing_mark = route.default_mark.value;
  // Without a default resolver the five resolver fields keep their own defaults. The client subnet
  // is optional again inside it, hence the second test.
  if (route.default_domain_resolver) {
    const auto& resolver = *route.default_domain_resolver;
    defaults.domain_resolver = resolver.server;
    defaults.strategy = resolver.strategy;
    defaults.disable_cache = resolver.disable_cache;
    defaults.rewrite_ttl = resolver.rewrite_ttl;
    if (resolver.client_subnet) defaults.client_subnet = resolver.client_subnet->prefix;
  }
  defaults.network_strategy = route.default_network_strategy;
  defaults.network_type.assign(route.default_network_type.begin(), route.default_network_type.end());
  defaults.fallback_network_type.assign(route.default_fallback_network_type.begin(),
                                        route.default_fallback_network_type.end());
  defaults.fallback_delay = route.default_fallback_delay.value;

  // A strategy picks among interfaces by itself, so a fixed default interface contradicts it and
  // auto-detection must be on. Both tests come before the monitors are made, so a refusal leaves
  // nothing to undo.
  if (route.default_network_strategy) {
    if (!route.default_interface.empty())
      return Error::New("`default_network_strategy` is conflict with `default_interface`");
    if (!route.auto_detect_interface)
      return Error::New("`auto_detect_interface` is required by `default_network_strategy`");
  }

  manager->network_monitor_ = std::make_shared<route::NetworkMonitor>(ctx);
  manager->interface_monitor_ =
      std::make_shared<DefaultInterfaceMonitor>(manager->network_monitor_, manager->finder_, *manager->logger_);
  // The monitor lives no longer than the manager, which clears the
  // callback when it goes.
  NetworkManager* raw = manager.get();
  manager->interface_monitor_->SetCallback(
      [raw](const std::optional<adapter::NetworkInterface>& iface) { raw->OnInterfaceUpdate(iface); });
  return manager;
}

Error NetworkManager::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  switch (stage) {
    case adapter::StartStage::kInitialize:
      // The interface monitor is built on the network monitor, so that one starts first, and its
      // failure ends the stage before the second is touched.
      if (Error err = Monitored(*logger_, kStartStepWarning, "initialize network monitor",
                                [&] { return network_monitor_->Start(); }))
        return err;
      return Monitored(*logger_, kStartStepWarning, "initialize interface monitor",
                       [&] { return interface_monitor_->Start(); });
    case adapter::StartStage::kStart: {
      auto constructor = GetPowerListenerConstructor();
      if (!constructor) return {};
      auto listener =
          constructor(network::IoPoolFromContext(ctx_).Next(), [this](PowerEvent event) { OnPowerEvent(event); });
      // A listener that cannot be made costs only a warning, and the core runs without power
      // events. One that is made but fails to start fails the whole stage.
      if (!listener) {
        logger_->Warn("initialize power listener: ", listener.error());
        return {};
      }
      {
        // The lock covers just the pointer store, not the Start call below. Storing first also
        // means Close finds the listener even if its start fails.
        std::lock_guard lock(monitors_mu_);
        power_listener_ = *listener;
      }
      if (Error err = Monitored(*logger_, kStartStepWarning, "start power listener", [&] { return (*listener)->Start(); }))
        return Wrap("start power listener", err);
      return {};
    }
    case adapter::StartStage::kPostStart: {
      if (need_wifi_state_) {
        auto monitor = NewWIFIMonitor(network::IoPoolFromContext(ctx_).Next(), [this](const std::string& ssid,
                                                                                       const std::string& bssid) {
          OnWIFIStateChanged(ssid, bssid);
        });
        if (monitor) {
          {
            std::lock_guard lock(monitors_mu_);
            wifi_monitor_ = *monitor;
          }
          // Failure here is never fatal, unlike the power listener's. The monitor stays stored, so
          // UpdateWIFIState can still ask it for the state.
          if (Error err = Monitored(*logger_, kStartStepWarning, "start WIFI monitor", [&] { return (*monitor)->Start(); }))
            logger_->Warn("start WIFI monitor: ", err);
        } else if (!monitor.error().Is(network::ErrInvalidArgument())) {
          // Invalid argument: the platform has no Wi-Fi support at all.
          logger_->Warn("create WIFI monitor: ", monitor.error());
        }
      }
      // From here on a change of default interface resets the network; earlier changes only wake
      // it and refresh the Wi-Fi state.
      started_ = true;
      return {};
    }
    case adapter::StartStage::kFinishStart:
      return {};
  }
  return {};
}

Error NetworkManager::Close() {
  std::shared_ptr<PowerListener> power;
  std::shared_ptr<WIFIMonitor> wifi;
  {
    // Takes both pointers out under the lock and closes them after it is released. A second Close
    // therefore finds neither, and a late UpdateWIFIState returns early.
    std::lock_guard lock(monitors_mu_);
    power = std::exchange(power_listener_, nullptr);
    wifi = std::exchange(wifi_monitor_, nullptr);
  }
  std::vector<Error> errors;
  // Collects a failure under the step's name instead of returning, so one failed close does not
  // keep the later ones from running.
  auto step = [&](const char* name, auto&& fn) {
    if (Error err = Monitored(*logger_, kCloseStepWarning, name, fn)) errors.push_back(Wrap(name, err));
  };
  if (power) step("close power listener", [&] { return power->Close(); });
  // Reverse of the start order: the interface monitor goes before the network monitor it was built
  // on.
  step("close interface monitor", [&] { return interface_monitor_->Close(); });
  step("close network monitor", [&] { return network_monitor_->Close(); });
  if (wifi) step("close WIFI monitor", [&] { return wifi->Close(); });
  return Join(std::move(errors));
}

network::ControlFunc NetworkManager::AutoDetectInterfaceFunc() const {
  if (!interface_monitor_) return {};
  // Holds shared pointers to the finder and monitor instead of the manager, so the hook keeps what
  // it needs alive. The lookup runs per socket and thus follows interface changes.
  return [finder = finder_, monitor = interface_monitor_](std::string_view, std::string_view address,
                                                         int fd) -> Error {
    auto destination = network::Socksaddr::Parse(address);
    std::optional<boost::asio::ip::address> ip;
    if (destination && destination->IsIP()) ip = destination->Unmap().Addr();
    // Loopback and multicast destinations never leave through an interface.
    if (ip && (ip->is_loopback() || ip->is_multicast())) return {};
    int index = 0;
    if (ip && !ip->is_unspecified()) {
      auto found = finder->ByAddress(*ip);
      // Never bind into one of our own interfaces (the TUN adapter).
      if (found) {
        const auto mine = monitor->MyInterfaces();
        if (std::find(mine.begin(), mine.end(), found->name) == mine.end()) index = found->index;
      }
    }
    if (index == 0) {
      auto current = monitor->DefaultInterface();
      if (!current) return Error::New("no route to internet");
      index = current->index;
    }
    return BindIndex(fd, index);
  };
}

Error NetworkManager::RegisterAutoRedirectOutputMark(uint32_t mark) {
  uint32_t expected = 0;
  // Registering the mark that is set already changes nothing.
  if (!auto_redirect_mark_.compare_exchange_strong(expected, mark) && expected != mark)
    return Error::New("only one auto-redirect can be configured");
  return {};
}

network::ControlFunc NetworkManager::AutoRedirectOutputMarkFunc() const {
  return [this](std::string_view, std::string_view, int fd) -> Error {
    // Read at each call, so a hook handed out before the mark is registered still applies it
    // later. Zero means no mark, and the socket is left alone.
    const uint32_t mark = auto_redirect_mark_.load(std::memory_order_relaxed);
    if (mark == 0) return {};
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
      return SysError("SETSOCKOPT SO_MARK", errno);
    return {};
  };
}

std::optional<adapter::NetworkInterface> NetworkManager::DefaultNetworkInterface() const {
  auto current = interface_monitor_ ? interface_monitor_->DefaultInterface() : std::nullopt;
  if (!current) return std::nullopt;
  // The finder's record carries the kind read from the system.
  const auto records = finder_->Records();
  // Matches by index; if the finder has no such record yet, the monitor's own value is returned
  // instead.
  for (const auto& record : *records)
    if (record.index == current->index) return record;
  return current;
}

std::vector<adapter::NetworkInterface> NetworkManager::NetworkInterfaces() const {
  std::vector<adapter::NetworkInterface> out;
  const auto records = finder_->Records();
  for (const auto& record : *records)
    if ((record.flags & IFF_UP) && !(record.flags & IFF_LOOPBACK)) out.push_back(record);
  return out;
}

// Unfiltered, unlike NetworkInterfaces: loopback and interfaces that are down are included.
std::vector<adapter::NetworkInterface> NetworkManager::Interfaces() const { return *finder_->Records(); }

adapter::WIFIState NetworkManager::WIFIState() const {
  std::shared_lock lock(wifi_mu_);
  return wifi_state_;
}

void NetworkManager::UpdateWIFIState() {
  std::shared_ptr<WIFIMonitor> monitor;
  {
    // Copies the pointer and releases the lock before the read, so a slow platform query does not
    // hold up Start or Close.
    std::lock_guard lock(monitors_mu_);
    monitor = wifi_monitor_;
  }
  if (!monitor) return;
  auto [ssid, bssid] = monitor->ReadWIFIState();
  OnWIFIStateChanged(ssid, bssid);
}

void NetworkManager::OnWIFIStateChanged(const std::string& ssid, const std::string& bssid_text) {
  // The BSSID is normalized before the comparison, so that another spelling of the same address
  // does not count as a change.
  adapter::WIFIState next{ssid, adapter::NormalizeWIFIBSSID(bssid_text)};
  {
    std::unique_lock lock(wifi_mu_);
    // The same state can arrive twice, from the monitor's callback and from a read after an
    // interface change; the second is dropped here without a log line.
    if (wifi_state_ == next) return;
    wifi_state_ = next;
  }
  if (!next.ssid.empty())
    logger_->Info("WIFI state changed: SSID=", next.ssid, ", BSSID=", next.bssid);
  else
    logger_->Info("WIFI disconnected");
}

void NetworkManager::Initialize(const std::vector<std::shared_ptr<adapter::RuleSet>>& rule_sets) {
  // Only ever raises the flag, so a need found in the route or DNS rules survives rule sets
  // without Wi-Fi rules.
  for (const auto& set : rule_sets)
    if (set && set->Metadata().contains_wifi_rule) need_wifi_state_ = true;
}

void NetworkManager::OnInterfaceUpdate(const std::optional<adapter::NetworkInterface>& iface) {
  // Losing the default interface pauses without a reset; the reset comes with the next interface,
  // after the wake.
  if (!iface) {
    if (pause_manager_) pause_manager_->NetworkPause();
    logger_->Error("missing default interface");
    return;
  }
  if (pause_manager_) pause_manager_->NetworkWake();
  logger_->Info("updated default interface ", iface->name, ", index ", iface->index);
  UpdateWIFIState();
  if (started_) ResetNetwork();
}

void NetworkManager::OnPowerEvent(PowerEvent event) {
  switch (event) {
    case PowerEvent::kSuspend:
      if (pause_manager_) pause_manager_->DevicePause();
      ResetNetwork();
      return;
    case PowerEvent::kResume:
      // Acts only if the device is still paused, so a resume that follows an automatic one, which
      // has already woken it, does not reset the network twice.
      if (!pause_manager_ || !pause_manager_->IsDevicePaused()) return;
      pause_manager_->DeviceWake();
      ResetNetwork();
      return;
    case PowerEvent::kAutomaticResume:
      if (pause_manager_) pause_manager_->DeviceWake();
      ResetNetwork();
      return;
  }
}

void NetworkManager::ResetNetwork() {
  // Old connections are closed before the others are told of the change. Managers are looked up at
  // each call, and one not registered in the context is skipped.
  if (auto connections = service::FromContext<adapter::ConnectionManager>(ctx_)) connections->CloseAll();
  if (auto endpoints = service::FromContext<adapter::EndpointManager>(ctx_)) TellInterfaceUpdated(endpoints->Endpoints());
  if (auto inbounds = service::FromContext<adapter::InboundManager>(ctx_)) TellInterfaceUpdated(inbounds->Inbounds());
  if (auto outbounds = service::FromContext<adapter::OutboundManager>(ctx_)) TellInterfaceUpdated(outbounds->Outbounds());
}

}  // namespace quorlane::route
