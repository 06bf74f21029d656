// The router wrapper that proxy inbounds put in front of the router: a
// stream addressed to a UDP-over-TCP marker name carries a UDP flow and is
// not routed as a stream; everything else passes unchanged. This build has
// no UDP-over-TCP framing, so marked streams are refused with a clear error
// instead of reaching the router's refusal of server-wide UDP-over-TCP.
#pragma once

#include "core/adapter/registries.h"
#include "core/adapter/router.h"

namespace quorlane::uot {

class Router final : public adapter::Router {
 public:
  Router(adapter::RouterPtr router, adapter::LoggerPtr logger)
      : router_(std::move(router)), logger_(std::move(logger)) {}

  // The wrapped router has a lifecycle of its own.
  Error Start(adapter::StartStage) override { return {}; }
  Error Close() override { return {}; }
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override;
  std::vector<adapter::RulePtr> Rules() const override { return router_->Rules(); }
  void ResetNetwork() override { router_->ResetNetwork(); }

  void RouteConnectionEx(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata,
                         adapter::CloseHandlerFunc on_close) override;
  void RoutePacketConnectionEx(Context ctx, network::PacketConnPtr conn, adapter::InboundContext metadata,
                               adapter::CloseHandlerFunc on_close) override;

 private:
  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
};

// The refusal of a marked stream.
Error ErrNotAvailable();

}  // namespace quorlane::uot
