// Gateway latency: ICMP echoes to every gateway address, sent from the IPv4
// address of the physical interface that carries the best default route,
// so that the probes do not take the tunnel's route.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/context.h"
#include "core/common/result.h"
#include "platform/icmp_echo.h"
#include "platform/ip_helper.h"

namespace corvane {

// What the measurement asks of the system; tests replace it.
class LatencySystem {
 public:
  virtual ~LatencySystem() = default;
  virtual quorlane::Result<std::vector<platform::IPv4Route>> Routes() = 0;
  virtual quorlane::Result<platform::InterfaceRow> Interface(uint32_t index) = 0;
  virtual quorlane::Result<std::vector<std::string>> Addresses(const std::string& interface_name) = 0;
  // An address literal as it is; a host name through the system resolver.
  // Gives 4 bytes for IPv4, 16 for IPv6.
  virtual quorlane::Result<std::string> Resolve(const std::string& host) = 0;
  virtual quorlane::Result<platform::EchoReply> Echo(const platform::IPv4Bytes& source,
                                                     const platform::IPv4Bytes& destination,
                                                     std::chrono::milliseconds timeout) = 0;
  // The wait between two echoes to one address.
  virtual void Pause(std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); }
};
std::unique_ptr<LatencySystem> SystemLatency();

inline constexpr char kEchoPayload[] = "tamrik";
inline constexpr std::chrono::milliseconds kEchoTimeout{2000};
inline constexpr std::chrono::milliseconds kEchoSpacing{60};

// The interface of the best IPv4 default route on a physical interface
// that is up and connected.
quorlane::Result<platform::InterfaceRow> DefaultRouteInterface(LatencySystem& system);
// Its first IPv4 address that is neither loopback nor link-local.
quorlane::Result<platform::IPv4Bytes> PhysicalSource(LatencySystem& system);

using LatencyTable = std::map<std::string, std::chrono::nanoseconds>;
// The best of three echoes for every address that answered; fails only
// when no source address is found.
quorlane::Result<LatencyTable> PingGateways(const quorlane::Context& ctx, const std::vector<std::string>& addresses,
                                            LatencySystem& system);

}  // namespace corvane
