// The manager of the configured outbounds, and the base record outbounds
// are built on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/lifecycle.h"
#include "core/adapter/outbound.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/option/any_options.h"

namespace quorlane::adapter {

using OutboundPtr = std::shared_ptr<Outbound>;

// The type, tag, networks and dependencies an outbound is created with.
class OutboundAdapter {
 public:
  OutboundAdapter(std::string type, std::string tag, std::vector<std::string> network,
                  std::vector<std::string> dependencies = {})
      : outbound_type_(std::move(type)),
        outbound_tag_(std::move(tag)),
        network_(std::move(network)),
        networks_(constant::NetworkSet::FromNames(network_)),
        dependencies_(std::move(dependencies)) {}
  std::string Type() const { return outbound_type_; }
  std::string Tag() const { return outbound_tag_; }
  std::vector<std::string> Network() const { return network_; }
  bool HasNetwork(constant::Network network) const { return networks_.Contains(network); }
  std::vector<std::string> Dependencies() const { return dependencies_; }

 private:
  std::string outbound_type_;
  std::string outbound_tag_;
  std::vector<std::string> network_;
  constant::NetworkSet networks_;
  std::vector<std::string> dependencies_;
};

// An outbound whose type, tag, networks and dependencies are fixed when it
// is made; protocol outbounds derive from it.
class AdaptedOutbound : public Outbound, public OutboundAdapter {
 public:
  using OutboundAdapter::OutboundAdapter;
  std::string Type() const override { return OutboundAdapter::Type(); }
  std::string Tag() const override { return OutboundAdapter::Tag(); }
  std::vector<std::string> Network() const override { return OutboundAdapter::Network(); }
  bool HasNetwork(constant::Network network) const override { return OutboundAdapter::HasNetwork(network); }
  std::vector<std::string> Dependencies() const override { return OutboundAdapter::Dependencies(); }
};

class OutboundManager : public Lifecycle {
 public:
  virtual Error Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                       const std::string& type, std::shared_ptr<option::AnyOptions> options) = 0;
  // The default outbound, or null.
  virtual OutboundPtr Default() const = 0;
  // The outbound tagged `tag`, else the endpoint of that tag; null when none.
  virtual OutboundPtr Outbound(const std::string& tag) const = 0;
  // The outbounds in creation order, endpoints not included.
  virtual std::vector<OutboundPtr> Outbounds() const = 0;
  virtual Error Remove(const std::string& tag) = 0;
};

}  // namespace quorlane::adapter
