// Reading the nl80211 generic-netlink messages the Wi-Fi monitor gets from
// the kernel: the wireless interfaces, the access point an interface is
// associated with, and the connect and disconnect events.
// Each reader takes one whole netlink message (header included) and checks
// every length before it reads; anything malformed reads as nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::platform::nl80211 {

// A wireless interface of an NL80211_CMD_NEW_INTERFACE message.
struct Interface {
  uint32_t ifindex = 0;
  std::string name;
};
std::optional<Interface> ReadInterface(std::span<const std::byte> message, uint16_t family);

// The network of an NL80211_CMD_NEW_SCAN_RESULTS entry whose BSS the
// interface is associated with (or has joined, ad hoc): the SSID from its
// information elements, white space trimmed, and the BSSID as 12
// upper-case hexadecimal digits. Nothing for another BSS, or an SSID that
// is empty or longer than 32 bytes.
struct Network {
  std::string ssid;
  std::string bssid;
  bool operator==(const Network&) const = default;
};
std::optional<Network> ReadAssociated(std::span<const std::byte> message, uint16_t family);

// Whether a message of the "mlme" group tells that an interface connected
// or disconnected, the events after which the state is read again.
bool IsConnectionChange(std::span<const std::byte> message, uint16_t family);

}  // namespace corvane::platform::nl80211
