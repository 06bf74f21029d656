#include "core/adapter/inbound_context.h"

namespace quorlane::adapter {

const FlowIdentity& InboundContext::EmptyIdentity() {
  static const FlowIdentity empty;
  return empty;
}

FlowIdentity& InboundContext::EditIdentity() {
  if (!identity_)
    identity_ = std::make_shared<FlowIdentity>();
  else if (identity_.use_count() != 1)
    identity_ = std::make_shared<FlowIdentity>(*identity_);
  // Every identity is made above as a FlowIdentity that is not const.
  return const_cast<FlowIdentity&>(*identity_);
}

}  // namespace quorlane::adapter
