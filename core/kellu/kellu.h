// The core instance: one proxy core built from one decoded configuration
// document. New creates every component in a fixed order and registers the
// shared ones in the context's service registry; Start brings them up
// through the four stages; Close tears everything down once.
#pragma once

#include <atomic>
#include <memory>
#include <typeindex>
#include <vector>

#include "core/adapter/connections.h"
#include "core/adapter/endpoint/manager.h"
#include "core/adapter/inbound/manager.h"
#include "core/adapter/outbound/manager.h"
#include "core/adapter/service/manager.h"
#include "core/common/context.h"
#include "core/common/taskmonitor/clock.h"
#include "core/dns/router.h"
#include "core/dns/transport_manager.h"
#include "core/log/factory.h"
#include "core/option/options.h"
#include "core/route/network.h"
#include "core/route/router.h"

namespace quorlane::kellu {

struct Options {
  option::Options options;
  // The context to build in; the background context when left as is.
  quorlane::Context context;
  // Receives every formatted log line; the service wrapper passes itself.
  std::shared_ptr<log::PlatformWriter> platform_log_writer;
};

class Kellu {
 public:
  // The first part of the start (the logger and stages "initialize" and
  // "start" of the core's own components); unused by this system.
  Error PreStart();
  // On failure the instance has been closed.
  Error Start();
  // All close failures joined; a second call returns "file already closed".
  // Ends by dropping what the core registered in the context's service
  // registry (what the caller had registered stays): those services hold
  // the context that holds the registry, so the closed graph can be freed.
  Error Close();
  // A core dropped without Close releases its registry the same way.
  ~Kellu();

  std::shared_ptr<route::NetworkManager> Network() const { return network_; }
  std::shared_ptr<route::Router> Router() const { return router_; }
  std::shared_ptr<adapter::inbound::Manager> Inbound() const { return inbound_; }
  std::shared_ptr<adapter::outbound::Manager> Outbound() const { return outbound_; }
  std::shared_ptr<adapter::endpoint::Manager> Endpoint() const { return endpoint_; }
  log::FactoryPtr LogFactory() const { return log_factory_; }
  // The context the components were built in; its service registry holds
  // the shared ones until Close.
  const quorlane::Context& Ctx() const { return ctx_; }

  struct Parts;
  explicit Kellu(Parts parts);

 private:
  Error StartCore(bool pre_start_only);
  void ReleaseServices();

  quorlane::Context ctx_;
  taskmonitor::TimePoint created_at_;
  log::FactoryPtr log_factory_;
  log::ContextLoggerPtr logger_;
  std::shared_ptr<route::NetworkManager> network_;
  std::shared_ptr<adapter::endpoint::Manager> endpoint_;
  std::shared_ptr<adapter::inbound::Manager> inbound_;
  std::shared_ptr<adapter::outbound::Manager> outbound_;
  std::shared_ptr<adapter::service::Manager> service_;
  std::shared_ptr<dns::TransportManager> dns_transport_;
  std::shared_ptr<dns::Router> dns_router_;
  std::shared_ptr<adapter::ConnectionManager> connection_;
  std::shared_ptr<route::Router> router_;
  std::vector<adapter::NamedService> internal_service_;
  std::vector<std::type_index> caller_services_;
  std::atomic<bool> done_{false};
};

// Creates an instance; nothing is started. The context must carry the five
// type registries.
Result<std::shared_ptr<Kellu>> New(Options options);

}  // namespace quorlane::kellu
