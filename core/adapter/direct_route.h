// The ICMP direct route: an echo flow of the TUN stack handed to an
// outbound at the packet level, with no connection in between. The stack
// writes the flow's IP packets to the destination; the destination writes
// the replies back through the route context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

class Rule;

// How far pre-matching walked the rules for a flow: routing the accepted
// flow goes on from there instead of walking the rules a second time.
struct PreMatchWalk {
  std::shared_ptr<Rule> rule;  // the deciding rule, when `done`
  uint32_t next = 0;           // the rule routing's walk goes on from
  bool done = false;           // decided: routing walks no rule
  // The rules the walk matched, for routing's own debug lines; kept only
  // when debug lines go somewhere.
  std::vector<uint32_t> matched;
};

// A flow's record as pre-matching left it (process found, route options
// set) and the walk that got it there.
struct PreMatchedFlow {
  InboundContext metadata;
  PreMatchWalk walk;
};

// The record to route a pre-matched flow with, carrying its walk.
InboundContext TakePreMatched(std::shared_ptr<PreMatchedFlow> flow);

// What pre-matching decided for a TUN flow. `flow` is set for a TCP or UDP
// flow that is to be accepted and routed.
struct PreMatchResult {
  DirectRouteDestinationPtr destination;
  Error err;
  std::shared_ptr<PreMatchedFlow> flow;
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
