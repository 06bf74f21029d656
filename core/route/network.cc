#include "core/route/network.h"

namespace quorlane::route {

Error NetworkManager::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  return {};
}

Error NetworkManager::Close() { return {}; }

Result<std::shared_ptr<NetworkManager>> NewNetworkManager(const Context&, adapter::LoggerPtr logger,
                                                          const option::RouteOptions& route,
                                                          const option::DNSOptions&) {
  if (route.override_android_vpn) return Error::New("`override_android_vpn` is only supported on Android");
  if (route.default_network_strategy) {
    if (!route.default_interface.empty())
      return Error::New("`default_network_strategy` is conflict with `default_interface`");
    if (!route.auto_detect_interface)
      return Error::New("`auto_detect_interface` is required by `default_network_strategy`");
  }
  return std::make_shared<NetworkManager>(std::move(logger));
}

}  // namespace quorlane::route
