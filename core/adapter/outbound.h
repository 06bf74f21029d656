// An outbound: a named dialer that routed connections leave through.
#pragma once

#include <string>
#include <vector>

#include "core/adapter/connection_handler.h"
#include "core/adapter/direct_route.h"
#include "core/adapter/lifecycle.h"
#include "core/common/network/dialer.h"
#include "core/constant/network.h"

namespace quorlane::adapter {

class OutboundGroup;

// `Sinks()` tells whether it takes routed flows itself (as it declared
// when it was built); otherwise the connection manager dials
// through it. Its manager starts it at "start" in dependency order and
// runs the other stages over all outbounds in creation order; the
// lifecycle is a virtual base, so an endpoint has one.
class Outbound : public network::Dialer, public virtual Lifecycle, public SinkRecord {
 public:
  // The configuration "type" and "tag".
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
  // The network names it carries ("tcp", "udp", "icmp"), as printed.
  virtual std::vector<std::string> Network() const = 0;
  // Whether it carries `network`: the per-flow form of `Network()`.
  virtual bool HasNetwork(constant::Network network) const {
    return constant::NetworkSet::FromNames(Network()).Contains(network);
  }
  // Tags of the outbounds that must start before this one.
  virtual std::vector<std::string> Dependencies() const = 0;
  // The group it is, when it chooses among member outbounds; else null.
  virtual const OutboundGroup* Group() const { return nullptr; }
  std::string DialerName() const override { return "outbound/" + Type() + "[" + Tag() + "]"; }
  // The ICMP direct route it offers, as declared when it was built; null
  // for an outbound that takes no echo flow at the packet level.
  DirectRouteOutbound* DirectRoute() const { return direct_route_; }

 protected:
  void DeclareDirectRoute(DirectRouteOutbound* direct_route) { direct_route_ = direct_route; }

 private:
  DirectRouteOutbound* direct_route_ = nullptr;
};

}  // namespace quorlane::adapter
