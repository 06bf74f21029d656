// The server side of multiplexing: the router wrapper an inbound puts in
// front of its router. A stream to the multiplex destination is served as
// a session, and every inner stream and flow is routed on its own, with
// the session's record and the inner destination.
#pragma once

#include "core/adapter/registries.h"
#include "core/adapter/router.h"
#include "core/common/network/task_group.h"
#include "core/transport/mux/session.h"

namespace quorlane::mux {

class Router final : public adapter::Router, public std::enable_shared_from_this<Router> {
 public:
  // `padding`: sessions without padding are refused. `router` is the
  // inbound's UDP-over-TCP wrapper and is closed with this one.
  Router(adapter::RouterPtr router, adapter::LoggerPtr logger, bool padding)
      : router_(std::move(router)), logger_(std::move(logger)), padding_(padding) {}

  Error Start(adapter::StartStage) override { return {}; }
  // Ends the sessions and their streams' requests (closing their
  // connections) and, off the I/O threads, waits for their end; then
  // closes the wrapper inside.
  Error Close() override;
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override {
    router_->AppendTracker(std::move(tracker));
  }
  std::vector<adapter::RulePtr> Rules() const override { return router_->Rules(); }
  void ResetNetwork() override { router_->ResetNetwork(); }

  // A session stream is served, and any other stream routed, in the
  // caller's session.
  network::Task<Error> RouteStream(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata) override;
  network::Task<Error> RoutePacket(Context ctx, network::PacketConnPtr conn,
                                   adapter::InboundContext metadata) override {
    return router_->RoutePacket(std::move(ctx), std::move(conn), std::move(metadata));
  }

  // Serves one session until it ends; returns the error that ended it.
  network::Task<Error> Serve(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);

 private:
  // Serves a session stream to its end, closes it and logs how it ended.
  network::Task<Error> ServeSession(Context ctx, network::ConnPtr conn, adapter::InboundContext metadata);
  // Sessions and their streams hold the router, so they may outlive the
  // inbound that made it. Each inner stream's request is read and routed
  // on its own task, to its end.
  static network::Task<void> ServeStream(std::shared_ptr<Router> self, Context ctx, StreamPtr stream,
                                         adapter::InboundContext metadata);

  adapter::RouterPtr router_;
  adapter::LoggerPtr logger_;
  bool padding_;
  // The sessions and the request reads of their streams.
  network::TaskGroup tasks_;
};

}  // namespace quorlane::mux
