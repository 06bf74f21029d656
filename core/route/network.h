// The network manager. Until the interface monitors land it checks the
// route options and starts nothing.
#pragma once

#include <memory>

#include "core/adapter/network_manager.h"
#include "core/adapter/registries.h"
#include "core/common/context.h"
#include "core/common/result.h"
#include "core/option/options.h"

namespace quorlane::route {

class NetworkManager final : public adapter::NetworkManager {
 public:
  explicit NetworkManager(adapter::LoggerPtr logger) : logger_(std::move(logger)) {}
  Error Start(adapter::StartStage stage) override;
  Error Close() override;

 private:
  adapter::LoggerPtr logger_;
};

// Refuses route options this platform cannot honour or that conflict.
Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const Context& ctx, adapter::LoggerPtr logger,
                                                          const option::RouteOptions& route,
                                                          const option::DNSOptions& dns);

}  // namespace quorlane::route
