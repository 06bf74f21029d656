// Owns the configured endpoints by tag. Endpoints start in stage "start"
// through the outbound manager, with the outbounds, in dependency order.
#pragma once

#include <map>
#include <mutex>

#include "core/adapter/endpoint.h"
#include "core/adapter/registries.h"

namespace quorlane::adapter::endpoint {

class Manager final : public EndpointManager {
 public:
  Manager(LoggerPtr logger, std::shared_ptr<EndpointRegistry> registry);

  Error Start(StartStage stage) override;
  Error Close() override;
  Error Create(const Context& ctx, RouterPtr router, LoggerPtr logger, const std::string& tag, const std::string& type,
               std::shared_ptr<option::AnyOptions> options) override;
  std::vector<EndpointPtr> Endpoints() const override;
  EndpointPtr Get(const std::string& tag) const override;
  Error Remove(const std::string& tag) override;

 private:
  LoggerPtr logger_;
  std::shared_ptr<EndpointRegistry> registry_;
  mutable std::mutex access_;
  bool started_ = false;
  StartStage stage_ = StartStage::kInitialize;
  std::vector<EndpointPtr> endpoints_;
  std::map<std::string, EndpointPtr, std::less<>> endpoint_by_tag_;
};

// "endpoint/type[tag]".
std::string Label(const Endpoint& endpoint);

}  // namespace quorlane::adapter::endpoint
