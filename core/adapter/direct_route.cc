#include "core/adapter/direct_route.h"

namespace quorlane::adapter {

InboundContext TakePreMatched(std::shared_ptr<PreMatchedFlow> flow) {
  InboundContext metadata = std::move(flow->metadata);
  // The walk shares the flow's block; the record moved out of it, so the
  // block holds no reference to itself.
  const PreMatchWalk* walk = &flow->walk;
  metadata.pre_match = std::shared_ptr<const PreMatchWalk>(std::move(flow), walk);
  return metadata;
}

}  // namespace quorlane::adapter
