// The network manager: follows the machine's interfaces and network state,
// and gives the default dialer its defaults and socket hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/constant/network.h"

#include "core/adapter/lifecycle.h"
#include "core/common/network/control.h"
#include "core/common/network/interface.h"
#include "core/option/domain_strategy.h"
#include "core/option/netip.h"

namespace quorlane::adapter {

// The route section's defaults for dialers.
struct NetworkOptions {
  std::string bind_interface;  // "default_interface"; empty = none
  // "default_domain_resolver": the server's tag (empty = none) and how it
  // is queried.
  std::string domain_resolver;
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<option::Prefix> client_subnet;
};

// A network interface as the network manager reports it.
struct NetworkInterface {
  std::string name;
  std::vector<option::Prefix> addresses;  // each address with its subnet length
  constant::InterfaceType type = constant::InterfaceType::kOther;
  bool expensive = false;
  bool constrained = false;
};

struct WIFIState {
  std::string ssid;
  std::string bssid;  // normalised
};

// Follows the default interface and the interfaces this program created.
class InterfaceMonitor {
 public:
  virtual ~InterfaceMonitor() = default;
  virtual std::optional<NetworkInterface> DefaultInterface() const = 0;
  // Names of the interfaces this program created (the TUN adapter's).
  virtual std::vector<std::string> MyInterfaces() const = 0;
  // The TUN inbound registers its adapter here once it exists; such an
  // interface is never taken as the default one nor chosen for a dial.
  virtual void RegisterMyInterface(std::string) {}
};

// Until interface monitoring is built, a network manager has no defaults,
// no own finder and detects no interface.
class NetworkManager : public Lifecycle {
 public:
  virtual NetworkOptions DefaultOptions() const { return {}; }
  // Null: dialers use the system's interface list.
  virtual std::shared_ptr<network::InterfaceFinder> InterfaceFinder() const { return nullptr; }
  virtual bool AutoDetectInterface() const { return false; }
  // Binds each socket to the interface that reaches its destination; none
  // without a default-interface monitor.
  virtual network::ControlFunc AutoDetectInterfaceFunc() const { return {}; }
  // Marks sockets for an auto-redirect inbound; does nothing while no mark
  // is registered.
  virtual network::ControlFunc AutoRedirectOutputMarkFunc() const { return {}; }

  // What the live-state rule items read; each answers what the manager
  // currently knows (nothing until monitoring reports).
  virtual std::optional<NetworkInterface> DefaultNetworkInterface() const { return {}; }
  virtual std::vector<NetworkInterface> NetworkInterfaces() const { return {}; }
  // Every interface of the machine with its addresses.
  virtual std::vector<NetworkInterface> Interfaces() const { return {}; }
  // Null until monitoring is built.
  virtual std::shared_ptr<adapter::InterfaceMonitor> InterfaceMonitor() const { return nullptr; }
  virtual adapter::WIFIState WIFIState() const { return {}; }
};

}  // namespace quorlane::adapter
