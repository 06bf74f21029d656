// The ICMP direct route: an echo flow of the TUN stack handed to an
// outbound at the packet level, with no connection in between. The stack
// writes the flow's IP packets to the destination; the destination writes
// the replies back through the route context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/adapter/inbound_context.h"
#include "core/common/result.h"

namespace quorlane::adapter {

// Writes IP packets back into the TUN device.
class DirectRouteContext {
 public:
  virtual ~DirectRouteContext() = default;
  virtual Error WritePacket(std::span<const uint8_t> packet) = 0;
};

class DirectRouteDestination {
 public:
  virtual ~DirectRouteDestination() = default;
  // One IP packet of the flow, from the client.
  virtual Error WritePacket(std::span<const uint8_t> packet) = 0;
  // Closed by its idle time-out or by Close; the stack then forgets it.
  virtual bool IsClosed() const = 0;
  virtual void Close() = 0;
};
using DirectRouteDestinationPtr = std::shared_ptr<DirectRouteDestination>;

// What pre-matching decided for a TUN flow.
struct PreMatchResult {
  DirectRouteDestinationPtr destination;
  Error err;
};

// An outbound that takes ICMP echo flows over the direct route.
class DirectRouteOutbound {
 public:
  virtual ~DirectRouteOutbound() = default;
  // `route_context` outlives the destination.
  virtual Result<DirectRouteDestinationPtr> NewDirectRouteConnection(const InboundContext& metadata,
                                                                     std::shared_ptr<DirectRouteContext> route_context,
                                                                     std::chrono::nanoseconds timeout) = 0;
};

}  // namespace quorlane::adapter
