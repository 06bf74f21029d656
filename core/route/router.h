// The connection router. Until routing lands it keeps its trackers, has
// no rules and refuses every connection handed to it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/adapter/router.h"
#include "core/log/factory.h"
#include "core/option/options.h"

namespace quorlane::route {

class Router final : public adapter::Router {
 public:
  Router(const Context& ctx, log::ContextLoggerPtr logger);

  // Builds the route rules and rule sets.
  Error Initialize(const std::vector<option::Rule>& rules, const std::vector<option::RuleSet>& rule_sets);

  Error Start(adapter::StartStage stage) override;
  Error Close() override;
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override;
  std::vector<adapter::RulePtr> Rules() const override;
  void ResetNetwork() override;
  network::Task<Error> RouteConnection(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  void RouteConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                         adapter::CloseHandlerFunc on_close) override;
  network::Task<Error> RoutePacketConnection(Context ctx, network::PacketConnPtr conn,
                                             adapter::InboundContext metadata) override;
  void RoutePacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) override;

  std::vector<std::shared_ptr<adapter::ConnectionTracker>> Trackers() const;

 private:
  Context ctx_;
  log::ContextLoggerPtr logger_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<adapter::ConnectionTracker>> trackers_;
};

// Logs as "router"; the managers it uses must be registered before it.
std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::RouteOptions& route, const option::DNSOptions& dns);

}  // namespace quorlane::route
