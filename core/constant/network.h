// Names of interface types and network strategies, as the configuration and
// log lines write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::constant {

// The kind of a network interface.
enum class InterfaceType : uint8_t {
  kWifi = 0,
  kCellular = 1,
  kEthernet = 2,
  kOther = 3,
};

// How a dial chooses among networks.
enum class NetworkStrategy : uint8_t {
  kDefault = 0,
  kFallback = 1,
  kHybrid = 2,
};

// The value's name; a value without one gives its decimal number ("5").
std::string InterfaceTypeName(InterfaceType type);
std::string NetworkStrategyName(NetworkStrategy strategy);
inline std::string String(InterfaceType type) { return InterfaceTypeName(type); }
inline std::string String(NetworkStrategy strategy) { return NetworkStrategyName(strategy); }

// The value named exactly `name`, or nothing for any other text.
std::optional<InterfaceType> InterfaceTypeFromName(std::string_view name);
std::optional<NetworkStrategy> NetworkStrategyFromName(std::string_view name);

}  // namespace quorlane::constant
