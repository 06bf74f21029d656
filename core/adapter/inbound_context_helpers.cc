#include "core/adapter/inbound_context_helpers.h"

namespace quorlane::adapter {

InboundContextPtr ContextFrom(const Context& ctx) { return ctx.Value<InboundContext>(); }

Context WithContext(const Context& ctx, InboundContextPtr metadata) {
  return ctx.WithValue<InboundContext>(std::move(metadata));
}

std::pair<Context, InboundContextPtr> ExtendContext(const Context& ctx) {
  auto current = ContextFrom(ctx);
  auto copy = current ? std::make_shared<InboundContext>(*current) : std::make_shared<InboundContext>();
  return {WithContext(ctx, copy), copy};
}

Context OutboundDialContext(const Context& ctx, const std::string& tag, const network::Socksaddr& destination) {
  auto [child, metadata] = ExtendContext(ctx);
  metadata->outbound = tag;
  metadata->destination = destination;
  return child;
}

Context OverrideContext(const Context& ctx) {
  auto current = ContextFrom(ctx);
  if (!current) return ctx;
  return WithContext(ctx, std::make_shared<InboundContext>(*current));
}

}  // namespace quorlane::adapter
