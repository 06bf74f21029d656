// Endpoints (components that are an inbound and an outbound at once) and
// the manager that owns them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/inbound.h"
#include "core/adapter/outbound.h"

namespace quorlane::adapter {

class Endpoint : public Inbound, public Outbound {
 public:
  std::string Type() const override = 0;
  std::string Tag() const override = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

class EndpointManager : public Lifecycle {
 public:
  virtual Error Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag,
                       const std::string& type, std::shared_ptr<option::AnyOptions> options) = 0;
  virtual std::vector<EndpointPtr> Endpoints() const = 0;
  virtual EndpointPtr Get(const std::string& tag) const = 0;
  virtual Error Remove(const std::string& tag) = 0;
};

}  // namespace quorlane::adapter
