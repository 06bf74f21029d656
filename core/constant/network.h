// Flow networks, interface types and network strategies, with their names
// as the configuration and log lines write them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::constant {

// The network a flow runs over. A record not yet routed has none, whose
// name is empty.
enum class Network : uint8_t {
  kNone = 0,
  kTCP = 1,
  kUDP = 2,
  kICMP = 3,
};

// "tcp", "udp", "icmp"; empty for none.
std::string_view NetworkName(Network network);
// The network named exactly `name` ("tcp", "udp", "icmp"), or nothing.
std::optional<Network> NetworkFromName(std::string_view name);

// A set of networks, one bit each, so a per-flow check is one test.
class NetworkSet {
 public:
  constexpr NetworkSet() = default;
  constexpr NetworkSet(std::initializer_list<Network> networks) {
    for (Network n : networks) Add(n);
  }
  // The networks among `names`; names of no network are left out.
  template <typename Names>
  static NetworkSet FromNames(const Names& names) {
    NetworkSet out;
    for (const auto& name : names)
      if (auto n = NetworkFromName(name)) out.Add(*n);
    return out;
  }
  constexpr void Add(Network n) { bits_ |= Bit(n); }
  constexpr bool Contains(Network n) const { return (bits_ & Bit(n)) != 0; }
  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr bool operator==(const NetworkSet&) const = default;

 private:
  static constexpr uint8_t Bit(Network n) { return uint8_t(1u << static_cast<uint8_t>(n)); }
  uint8_t bits_ = 0;
};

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
