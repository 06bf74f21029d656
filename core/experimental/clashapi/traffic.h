// What the controller needs of the connection tracker: the two running
// totals, the memory figure of a snapshot, and the wrapping of every
// routed connection. The tracker's manager serves it; until that is wired
// in, an untracked source passes connections through and counts nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/adapter/inbound_context.h"
#include "core/adapter/outbound.h"
#include "core/adapter/router.h"
#include "core/common/network/conn.h"

namespace quorlane::clashapi {

class TrafficSource {
 public:
  virtual ~TrafficSource() = default;
  // Upload and download totals in bytes.
  virtual std::pair<int64_t, int64_t> Total() = 0;
  // The memory figure of a fresh snapshot, in bytes.
  virtual uint64_t SnapshotMemory() = 0;
  virtual network::ConnPtr Track(network::ConnPtr conn, const adapter::InboundContext& metadata,
                                 adapter::RulePtr rule, std::shared_ptr<adapter::Outbound> outbound) = 0;
  virtual network::PacketConnPtr TrackPacket(network::PacketConnPtr conn, const adapter::InboundContext& metadata,
                                             adapter::RulePtr rule, std::shared_ptr<adapter::Outbound> outbound) = 0;
};

// Totals stay 0; connections pass unchanged; memory is what the heap
// allocator holds from the system.
std::shared_ptr<TrafficSource> NewUntrackedSource();

}  // namespace quorlane::clashapi
