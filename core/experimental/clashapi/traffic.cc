#include "core/experimental/clashapi/traffic.h"

#include <malloc.h>

namespace quorlane::clashapi {
namespace {

class Untracked final : public TrafficSource {
 public:
  std::pair<int64_t, int64_t> Total() override { return {0, 0}; }
  uint64_t SnapshotMemory() override {
    struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.arena) + static_cast<uint64_t>(info.hblkhd);
  }
  network::ConnPtr Track(network::ConnPtr conn, const adapter::InboundContext&, adapter::RulePtr,
                         std::shared_ptr<adapter::Outbound>) override {
    return conn;
  }
  network::PacketConnPtr TrackPacket(network::PacketConnPtr conn, const adapter::InboundContext&, adapter::RulePtr,
                                     std::shared_ptr<adapter::Outbound>) override {
    return conn;
  }
};

}  // namespace

std::shared_ptr<TrafficSource> NewUntrackedSource() { return std::make_shared<Untracked>(); }

}  // namespace quorlane::clashapi
