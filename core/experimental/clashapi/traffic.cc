/*
 * Adapts the tracker's manager to the TrafficSource interface. Figures are passed straight
 * through, while routed connections are wrapped in trackers that report to the same manager.
 * Wrapping needs the outbound manager, which is looked up anew for each connection.
 */
#include "core/experimental/clashapi/traffic.h"

#include "core/experimental/clashapi/trafficontrol/tracker.h"

namespace quorlane::clashapi {
namespace {

class ManagerSource final : public TrafficSource {
 public:
  ManagerSource(trafficontrol::ManagerPtr manager, std::shared_ptr<adapter::OutboundManager> outbounds)
      : manager_(std::move(manager)), outbounds_(std::move(outbounds)) {}

  std::pair<int64_t, int64_t> Total() override { return manager_->Total(); }
  uint64_t SnapshotMemory() override { return manager_->Snapshot().memory; }
  network::ConnPtr Track(network::ConnPtr conn, std::shared_ptr<adapter::InboundContext> metadata,
                         adapter::RulePtr rule, std::shared_ptr<adapter::Outbound> outbound) override {
    // The lock fails when the outbound manager is gone or was null from the start; the connection
    // then goes on without a tracker. When it succeeds, the local pointer keeps the manager alive
    // during the call that borrows it.
    auto outbounds = outbounds_.lock();
    if (!outbounds) return conn;
    return trafficontrol::NewTCPTracker(std::move(conn), manager_, std::move(metadata), *outbounds, std::move(rule),
                                        std::move(outbound));
  }
  network::PacketConnPtr TrackPacket(network::PacketConnPtr conn, std::shared_ptr<adapter::InboundContext> metadata,
                                     adapter::RulePtr rule, std::shared_ptr<adapter::Outbound> outbound) override {
    auto outbounds = outbounds_.lock();
    if (!outbounds) return conn;
    return trafficontrol::NewUDPTracker(std::move(conn), manager_, std::move(metadata), *outbounds, std::move(rule),
                                        std::move(outbound));
  }

 private:
  trafficontrol::ManagerPtr manager_;
  // Not owned: the outbound manager leads back to the router, which holds
  // the controller that holds this source.
  std::weak_ptr<adapter::OutboundManager> outbounds_;
};

}  // namespace

std::shared_ptr<TrafficSource> NewManagerSource(trafficontrol::ManagerPtr manager,
                                                std::shared_ptr<adapter::OutboundManager> outbounds) {
  // A null `outbounds` is accepted: it becomes an empty weak pointer, whose lock gives null.
  return std::make_shared<ManagerSource>(std::move(manager), std::move(outbounds));
}

}  // namespace quorlane::clashapi
