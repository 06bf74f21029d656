// The connection router: routes the connections and flows that inbounds
// hand in, and tells its trackers about each one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/connections.h"
#include "core/adapter/direct_route.h"
#include "core/adapter/inbound_context.h"
#include "core/adapter/lifecycle.h"
#include "core/adapter/outbound.h"
#include "core/common/context.h"
#include "core/common/network/conn.h"

namespace quorlane::adapter {

class Rule;
using RulePtr = std::shared_ptr<Rule>;
class RuleSet;
using RuleSetPtr = std::shared_ptr<RuleSet>;

// Sees every routed connection; what it returns replaces the connection.
// `metadata` is the connection's record, shared with its relay: a tracker
// keeps it rather than a copy of its own, and never changes it.
class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  virtual network::ConnPtr RoutedConnection(const Context& ctx, network::ConnPtr conn,
                                            std::shared_ptr<InboundContext> metadata, RulePtr rule,
                                            std::shared_ptr<Outbound> outbound) = 0;
  virtual network::PacketConnPtr RoutedPacketConnection(const Context& ctx, network::PacketConnPtr conn,
                                                        std::shared_ptr<InboundContext> metadata, RulePtr rule,
                                                        std::shared_ptr<Outbound> outbound) = 0;
};

class Router : public Lifecycle {
 public:
  // Appended in order; no check for duplicates.
  virtual void AppendTracker(std::shared_ptr<ConnectionTracker> tracker) = 0;
  // The route rules in configuration order.
  virtual std::vector<RulePtr> Rules() const = 0;
  // The rule set of `tag`; null when there is none.
  virtual RuleSetPtr RuleSet(const std::string& /*tag*/) const { return nullptr; }
  // Whether connections get their owning process looked up.
  virtual bool NeedFindProcess() const { return false; }
  // Closes every tracked connection and tells the components the network
  // changed.
  virtual void ResetNetwork() = 0;

  // Routes a stream as the next step of the caller's session: decides,
  // dials and relays it in the caller's task, so nothing is spawned for
  // it, and returns how it ended (empty after a clean end). The router
  // owns the stream from the call on. A caller without a session of its
  // own runs this on a task it owns.
  virtual network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, InboundContext metadata) = 0;
  // The same for a packet flow.
  virtual network::Task<Error> RoutePacket(Context ctx, network::PacketConnPtr conn, InboundContext metadata) = 0;

  // Decides a TUN flow before its stack accepts it, without waiting: an
  // error refuses the flow (a rejection's cause says reset or drop); a
  // destination takes an ICMP flow over the direct route (`route_context`
  // is given for ICMP only); neither lets the stack accept the flow and
  // route it later. `support_bypass` lets a bypass rule end it with the
  // bypassed error.
  virtual PreMatchResult PreMatch(const InboundContext& /*metadata*/,
                                  std::shared_ptr<DirectRouteContext> /*route_context*/,
                                  std::chrono::nanoseconds /*timeout*/, bool /*support_bypass*/) {
    return {};
  }
};

}  // namespace quorlane::adapter
