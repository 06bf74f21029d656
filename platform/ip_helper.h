// The parts of the IP Helper library that the latency probes use: the IPv4
// route table, an interface's row and its unicast addresses, read from
// rtnetlink and getifaddrs. Linux keeps no interface metric, so a route's
// cost is its own metric alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/result.h"

namespace corvane::platform {

struct IPv4Route {
  uint8_t prefix_length = 0;
  uint32_t interface_index = 0;
  uint32_t metric = 0;
};

// Interface types as the IP Helper library numbers them.
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypePropVirtual = 53;  // TUN adapters

struct InterfaceRow {
  uint32_t index = 0;
  std::string name;
  uint32_t type = kIfTypeEthernet;
  bool oper_up = false;
  bool connected = false;
  uint32_t metric = 0;
};

// Unicast routes of every table, in the order the kernel lists them.
quorlane::Result<std::vector<IPv4Route>> GetIPv4ForwardTable();
quorlane::Result<InterfaceRow> GetInterfaceRow(uint32_t index);
// The interface's addresses in the order the system lists them: 4 bytes for
// IPv4, 16 for IPv6.
quorlane::Result<std::vector<std::string>> GetUnicastAddresses(const std::string& interface_name);

}  // namespace corvane::platform
