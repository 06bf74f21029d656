// What the controller needs of the connection tracker: the two running
// totals, the memory figure of a snapshot, and the wrapping of every
// routed connection. The tracker's manager serves it; tests put their own
// source in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/adapter/inbound_context.h"
#include "core/adapter/outbound.h"
#include "core/adapter/router.h"
#include "core/adapter/outbound_manager.h"
#include "core/common/network/conn.h"
#include "core/experimental/clashapi/trafficontrol/manager.h"

namespace quorlane::clashapi {

class TrafficSource {
 public:
  virtual ~TrafficSource() = default;
  // Upload and download totals in bytes.
  virtual std::pair<int64_t, int64_t> Total() = 0;
  // The memory figure of a fresh snapshot, in bytes.
  virtual uint64_t SnapshotMemory() = 0;
  // `metadata` is the connection's record, kept, never changed.
  virtual network::ConnPtr Track(network::ConnPtr conn, std::shared_ptr<adapter::InboundContext> metadata,
                                 adapter::RulePtr rule, std::shared_ptr<adapter::Outbound> outbound) = 0;
  virtual network::PacketConnPtr TrackPacket(network::PacketConnPtr conn,
                                             std::shared_ptr<adapter::InboundContext> metadata, adapter::RulePtr rule,
                                             std::shared_ptr<adapter::Outbound> outbound) = 0;
};

// The source over a connection tracker: connections are wrapped in its
// trackers, which name their outbounds through `outbounds`. Without an
// outbound manager connections pass unchanged.
std::shared_ptr<TrafficSource> NewManagerSource(trafficontrol::ManagerPtr manager,
                                                std::shared_ptr<adapter::OutboundManager> outbounds);

}  // namespace quorlane::clashapi
