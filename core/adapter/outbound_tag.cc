#include "core/adapter/outbound_tag.h"

namespace quorlane::adapter {

std::string OutboundTag(const Outbound& outbound) {
  if (auto group = dynamic_cast<const OutboundGroup*>(&outbound)) return group->Now();
  return outbound.Tag();
}

}  // namespace quorlane::adapter
