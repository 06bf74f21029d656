// Owns the configured side services by tag.
#pragma once

#include <map>
#include <mutex>

#include "core/adapter/registries.h"
#include "core/adapter/service.h"

namespace quorlane::adapter::service {

// Keeps the services in two containers, a list and a map keyed by tag, so an addition or removal
// has to reach both. The mutex is mutable so that the const lookups can take it. The map's
// transparent comparison accepts a string view as a key without building a string. A new manager
// counts as not started, with its stage at kInitialize.
class Manager final : public ServiceManager {
 public:
  Manager(LoggerPtr logger, std::shared_ptr<ServiceRegistry> registry);

  Error Start(StartStage stage) override;
  Error Close() override;
  Error Create(const Context& ctx, LoggerPtr logger, const std::string& tag, const std::string& type,
               std::shared_ptr<option::AnyOptions> options) override;
  ServicePtr Get(const std::string& tag) const override;
  Error Remove(const std::string& tag) override;
  std::vector<ServicePtr> Services() const override;

 private:
  LoggerPtr logger_;
  std::shared_ptr<ServiceRegistry> registry_;
  mutable std::mutex access_;
  bool started_ = false;
  StartStage stage_ = StartStage::kInitialize;
  std::vector<ServicePtr> services_;
  std::map<std::string, ServicePtr, std::less<>> service_by_tag_;
};

// "service/type[tag]".
std::string Label(const Service& service);

}  // namespace quorlane::adapter::service
