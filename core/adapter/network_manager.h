// The network manager: follows the machine's interfaces and network state,
// and gives the default dialer its defaults and socket hooks.
#pragma once

#include <chrono>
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

class RuleSet;

// The route section's defaults for dialers; an unset value stays unset and
// the default dialer decides.
struct NetworkOptions {
  std::string bind_interface;  // "default_interface"; empty = none
  uint32_t routing_mark = 0;   // "default_mark"; 0 = none
  // "default_domain_resolver": the server's tag (empty = none) and how it
  // is queried.
  std::string domain_resolver;
  option::DomainStrategy strategy = option::DomainStrategy::kAsIs;
  bool disable_cache = false;
  std::optional<uint32_t> rewrite_ttl;
  std::optional<option::Prefix> client_subnet;
  std::optional<constant::NetworkStrategy> network_strategy;
  std::vector<constant::InterfaceType> network_type;
  std::vector<constant::InterfaceType> fallback_network_type;
  std::chrono::nanoseconds fallback_delay{0};  // 0 = unset
};

// A network interface as the network manager reports it.
struct NetworkInterface {
  int index = 0;
  std::string name;
  int mtu = 0;
  std::string hardware_addr;              // raw bytes
  uint32_t flags = 0;                     // IFF_* of the link
  std::vector<option::Prefix> addresses;  // each address with its subnet length
  constant::InterfaceType type = constant::InterfaceType::kOther;
  bool expensive = false;
  bool constrained = false;
};

// The manager's record of a system interface.
NetworkInterface FromSystemInterface(const network::NetworkInterface& iface);

struct WIFIState {
  std::string ssid;
  std::string bssid;  // normalised
  bool operator==(const WIFIState&) const = default;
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

// The defaults below are those of a manager that monitors nothing (test
// doubles override what they need).
class NetworkManager : public Lifecycle {
 public:
  virtual NetworkOptions DefaultOptions() const { return {}; }
  // Null: dialers use the system's interface list.
  virtual std::shared_ptr<network::InterfaceFinder> InterfaceFinder() const { return nullptr; }
  // Re-reads the system's interfaces into the finder.
  virtual Error UpdateInterfaces() { return {}; }
  virtual bool AutoDetectInterface() const { return false; }
  // Binds each socket to the interface that reaches its destination; none
  // without a default-interface monitor.
  virtual network::ControlFunc AutoDetectInterfaceFunc() const { return {}; }
  virtual uint32_t AutoRedirectOutputMark() const { return 0; }
  // Fails with "only one auto-redirect can be configured" when another one
  // is set. The TUN inbound's strict routing registers it too: its filters
  // let sockets with this mark through.
  virtual Error RegisterAutoRedirectOutputMark(uint32_t) { return {}; }
  // Marks the core's own sockets with the registered mark; does nothing
  // while none is registered.
  virtual network::ControlFunc AutoRedirectOutputMarkFunc() const { return {}; }

  // What the live-state rule items read; each answers what the manager
  // currently knows (nothing until monitoring reports).
  virtual std::optional<NetworkInterface> DefaultNetworkInterface() const { return {}; }
  // The interfaces dials may choose among, with their kinds.
  virtual std::vector<NetworkInterface> NetworkInterfaces() const { return {}; }
  // Every interface of the machine with its addresses.
  virtual std::vector<NetworkInterface> Interfaces() const { return {}; }
  // Null until monitoring is built.
  virtual std::shared_ptr<adapter::InterfaceMonitor> InterfaceMonitor() const { return nullptr; }
  virtual adapter::WIFIState WIFIState() const { return {}; }
  virtual bool NeedWIFIState() const { return false; }
  // Reads the Wi-Fi monitor's state, when there is a monitor.
  virtual void UpdateWIFIState() {}
  // Told the router's rule sets once they exist, before the post-start
  // stage: a set with a Wi-Fi rule makes the Wi-Fi state needed.
  virtual void Initialize(const std::vector<std::shared_ptr<RuleSet>>&) {}

  // Closes every tracked outbound socket and tells every endpoint, inbound
  // and outbound that follows interface changes.
  virtual void ResetNetwork() {}
};

}  // namespace quorlane::adapter
