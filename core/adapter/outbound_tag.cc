/*
 * Asks the group on each call, so the answer follows its current choice.
 */
#include "core/adapter/outbound_tag.h"

namespace quorlane::adapter {

std::string OutboundTag(const Outbound& outbound) {
  if (const OutboundGroup* group = outbound.Group()) return group->Now();
  return outbound.Tag();
}

}  // namespace quorlane::adapter
