// Inbounds and the manager that owns the configured ones.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/connection_handler.h"
#include "core/adapter/connections.h"
#include "core/adapter/inbound_context.h"
#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/option/any_options.h"

namespace quorlane::adapter {

// `Sinks()` tells whether it accepts flows handed over by another
// inbound's detour, as the inbound declared when it was built. The
// lifecycle is a virtual base, so an endpoint has one.
class Inbound : public virtual Lifecycle, public SinkRecord {
 public:
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
};
using InboundPtr = std::shared_ptr<Inbound>;

// Inbounds that take streams and flows handed over by another inbound's
// detour; they own what they are given from then on.
using TCPInjectableInbound = StreamSink;
using UDPInjectableInbound = PacketSink;

// The type and tag an inbound is created with.
class InboundAdapter {
 public:
  InboundAdapter(std::string type, std::string tag) : inbound_type_(std::move(type)), inbound_tag_(std::move(tag)) {}
  std::string Type() const { return inbound_type_; }
  std::string Tag() const { return inbound_tag_; }

 private:
  std::string inbound_type_;
  std::string inbound_tag_;
};

class InboundManager : public Lifecycle {
 public:
  virtual Error Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                       const std::string& type, std::shared_ptr<option::AnyOptions> options) = 0;
  // The inbound tagged `tag`, else the endpoint of that tag; null when none.
  virtual InboundPtr Get(const std::string& tag) const = 0;
  // The inbounds in creation order.
  virtual std::vector<InboundPtr> Inbounds() const = 0;
  virtual Error Remove(const std::string& tag) = 0;
};

}  // namespace quorlane::adapter
