// The router wrapper that proxy inbounds put in front of the router: a
// stream addressed to a UDP-over-TCP marker name carries a UDP flow and is
// routed as one; everything else passes unchanged.
#pragma once

#include "core/adapter/registries.h"
#include "core/adapter/router.h"

namespace quorlane::uot {

class Router final : public adapter::Router, public std::enable_shared_from_this<Router> {
 public:
  Router(adapter::RouterPtr router, adapter::LoggerPtr logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}

  // The wrapped router has a lifecycle of its own; the unwrapping runs in
  // the callers' sessions, which their inbounds end.
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override;
  std::vector<adapter::RulePtr> Rules() const override { return router_->Rules(); }
  void ResetNetwork() override { router_->ResetNetwork(); }

  // The unwrap as a step of the caller's session: a marked stream's
  // request is read there and its flow routed; any other stream goes on
  // to the router inside.
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  network::Task<Error> RoutePacket(Context ctx, network::PacketConnPtr conn,
                                   adapter::InboundContext metadata) override {
    return router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
  }

 private:
  // Routes the flow a marked stream carries (reading a version 2 request);
  // holds the router, which may outlive the inbound that made it.
  // Returns how the flow ended.
  static network::Task<Error> RouteFlow(std::shared_ptr<Router> self, Context ctx, network::ConnPtr conn,
                                        adapter::InboundContext metadata, bool legacy);

  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
};

}  // namespace quorlane::uot
