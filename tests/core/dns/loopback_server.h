// A DNS server manager for tests: one remote server on loopback, started.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/common/service/registry.h"
#include "core/dns/transport_manager.h"
#include "core/include/registry.h"

namespace quorlane::dnstest {

// A fresh registry context in `ctx` holding a started manager whose one
// server, of `type` and tagged `tag`, asks 127.0.0.1 on `port`.
template <typename Logger>
std::shared_ptr<dns::TransportManager> LoopbackServerManager(Context& ctx, const std::shared_ptr<Logger>& logger,
                                                             const char* tag, const char* type, uint16_t port) {
  ctx = service::ContextWithRegistry(Context());
  auto manager = std::make_shared<dns::TransportManager>(logger, include::DNSTransportRegistry(), nullptr, "");
  service::Register<adapter::DNSTransportManager>(ctx, manager);
  auto options = option::MakeOptions<option::RemoteDNSServerOptions>();
  auto* remote = options->As<option::RemoteDNSServerOptions>();
  remote->server = "127.0.0.1";
  remote->server_port = port;
  EXPECT_FALSE(manager->Create(ctx, logger, tag, type, options));
  for (auto stage : adapter::kAllStages) EXPECT_FALSE(manager->Start(stage));
  return manager;
}

}  // namespace quorlane::dnstest
