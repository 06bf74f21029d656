// Carrying an InboundContext in a context. Whoever changes the record of
// a connection first takes a copy of its own with ExtendContext or
// OverrideContext, so the record of the incoming context stays as it was.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/adapter/inbound_context.h"
#include "core/common/context.h"

namespace quorlane::adapter {

using InboundContextPtr = std::shared_ptr<InboundContext>;

// The record the context carries, or null. Below an outbound's dial
// context it is a fresh record made from the one under the dial.
InboundContextPtr ContextFrom(const Context& ctx);
// A child context carrying `metadata`; it hides any record of the parent.
Context WithContext(const Context& ctx, InboundContextPtr metadata);
// A copy of the carried record (an empty record when there is none) and a
// child context carrying that copy, for the caller to fill.
std::pair<Context, InboundContextPtr> ExtendContext(const Context& ctx);
// A child context for an outbound's own dial, whose record is the carried
// one with the outbound's tag and the destination. The record is made
// only when it is read (a lookup of the server's name), so a dial copies
// nothing.
Context OutboundDialContext(const Context& ctx, const std::string& tag, const network::Socksaddr& destination);
// A child context carrying a copy of the carried record; the context
// itself when it carries none.
Context OverrideContext(const Context& ctx);

}  // namespace quorlane::adapter
