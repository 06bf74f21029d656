// Dialing when there is more than one way out: over a destination's
// resolved addresses one after another or with the IPv4 addresses raced
// against the IPv6 ones, and over several network interfaces chosen by a
// network strategy.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/adapter/network_manager.h"
#include "core/common/network/dialer.h"
#include "core/constant/network.h"

namespace quorlane::dialer {

// How a dial chooses among interfaces; no strategy means the plain dial.
struct NetworkStrategyOptions {
  std::optional<constant::NetworkStrategy> strategy;
  std::vector<constant::InterfaceType> types;
  std::vector<constant::InterfaceType> fallback_types;
  std::chrono::nanoseconds fallback_delay{0};  // 0: 300 ms
};

inline constexpr std::chrono::milliseconds kDefaultFallbackDelay{300};

// A dialer that can race interfaces itself (the default dialer and the
// resolving dialer over it).
class ParallelInterfaceDialer {
 public:
  virtual ~ParallelInterfaceDialer() = default;
  virtual network::Task<Result<network::ConnPtr>> DialParallelInterface(Context ctx, std::string network,
                                                                         network::Socksaddr destination,
                                                                         NetworkStrategyOptions strategy) = 0;
  virtual network::Task<Result<network::PacketConnPtr>> ListenSerialInterfacePacket(
      Context ctx, network::Socksaddr destination, NetworkStrategyOptions strategy) = 0;
};

// A dialer that takes resolved addresses whole (the direct outbound).
class ParallelNetworkDialer {
 public:
  virtual ~ParallelNetworkDialer() = default;
  virtual network::Task<Result<network::ConnPtr>> DialParallelNetwork(Context ctx, std::string network,
                                                                       network::Socksaddr destination,
                                                                       std::vector<boost::asio::ip::address> addresses,
                                                                       NetworkStrategyOptions strategy) = 0;
  virtual network::Task<Result<std::pair<network::PacketConnPtr, network::Socksaddr>>> ListenSerialNetworkPacket(
      Context ctx, network::Socksaddr destination, std::vector<boost::asio::ip::address> addresses,
      NetworkStrategyOptions strategy) = 0;
};

// The addresses in order; the first success wins, all failures are joined
// in address order. No addresses: the destination must be an IP address
// (anything else aborts with "invalid usage").
network::Task<Result<network::ConnPtr>> DialSerialNetwork(Context ctx, network::Dialer& dialer, std::string network,
                                                          network::Socksaddr destination,
                                                          std::vector<boost::asio::ip::address> addresses,
                                                          NetworkStrategyOptions strategy = {});
// IPv4 (mapped addresses included) raced against IPv6: the preferred
// family at once, the other after the fallback delay or as soon as the
// preferred one has failed; both failed gives the preferred family's
// error. One family alone is the serial dial.
// The racers keep `dialer` alive until their dials have ended.
network::Task<Result<network::ConnPtr>> DialParallelNetwork(Context ctx, network::DialerPtr dialer, std::string network,
                                                            network::Socksaddr destination,
                                                            std::vector<boost::asio::ip::address> addresses,
                                                            bool prefer_ipv6, NetworkStrategyOptions strategy = {});
// A packet connection over the first address that works, with that address.
network::Task<Result<std::pair<network::PacketConnPtr, network::Socksaddr>>> ListenSerialNetworkPacket(
    Context ctx, network::Dialer& dialer, network::Socksaddr destination,
    std::vector<boost::asio::ip::address> addresses, NetworkStrategyOptions strategy = {});

// The interfaces a strategy dials over: primaries and fallbacks.
struct InterfaceChoice {
  std::vector<adapter::NetworkInterface> primaries;
  std::vector<adapter::NetworkInterface> fallbacks;
};
// `interfaces` without this program's own; `default_index` 0 for none.
InterfaceChoice ChooseInterfaces(const NetworkStrategyOptions& strategy,
                                 const std::vector<adapter::NetworkInterface>& interfaces, int default_index);

}  // namespace quorlane::dialer
