// Side services (typed entries of "services") and their manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/lifecycle.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/option/any_options.h"

namespace quorlane::adapter {

// Type and tag together name a service in the manager's log labels; the tag alone is its key for
// lookup and removal.
class Service : public Lifecycle {
 public:
  virtual std::string Type() const = 0;
  virtual std::string Tag() const = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// The type and tag a service is created with.
class ServiceAdapter {
 public:
  // Holds the two names without deriving from Service, so these getters override nothing by
  // themselves.
  ServiceAdapter(std::string type, std::string tag) : service_type_(std::move(type)), service_tag_(std::move(tag)) {}
  std::string Type() const { return service_type_; }
  std::string Tag() const { return service_tag_; }

 private:
  std::string service_type_;
  std::string service_tag_;
};

class ServiceManager : public Lifecycle {
 public:
  // The logger given here goes to the new service, not to the manager.
  virtual Error Create(const Context& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
                       std::shared_ptr<option::AnyOptions> options) = 0;
  // Null when no service has the tag. The shared pointer keeps a service alive for its holder even
  // after Remove.
  virtual ServicePtr Get(const std::string& tag) const = 0;
  virtual Error Remove(const std::string& tag) = 0;
  virtual std::vector<ServicePtr> Services() const = 0;
};

}  // namespace quorlane::adapter
