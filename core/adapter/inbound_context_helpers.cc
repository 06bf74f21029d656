#include "core/adapter/inbound_context_helpers.h"

namespace quorlane::adapter {
namespace {

// An outbound's dial over the record carried below it.
struct OutboundDial {
  InboundContextPtr below;  // the record the dial context was made over; may be null
  std::string tag;
  network::Socksaddr destination;
};

}  // namespace

InboundContextPtr ContextFrom(const Context& ctx) {
  InboundContextPtr record = ctx.Value<InboundContext>();
  // A record carried after the dial context was made hides the dial.
  auto dial = ctx.Value<OutboundDial>();
  if (!dial || dial->below != record) return record;
  auto made = record ? std::make_shared<InboundContext>(*record) : std::make_shared<InboundContext>();
  made->outbound = dial->tag;
  made->destination = dial->destination;
  return made;
}

Context WithContext(const Context& ctx, InboundContextPtr metadata) {
  return ctx.WithValue<InboundContext>(std::move(metadata));
}

namespace {

// A record ContextFrom made for a dial is the caller's already.
InboundContextPtr OwnCopy(const Context& ctx) {
  auto current = ContextFrom(ctx);
  if (!current) return nullptr;
  return current == ctx.Value<InboundContext>() ? std::make_shared<InboundContext>(*current) : current;
}

}  // namespace

std::pair<Context, InboundContextPtr> ExtendContext(const Context& ctx) {
  auto copy = OwnCopy(ctx);
  if (!copy) copy = std::make_shared<InboundContext>();
  return {WithContext(ctx, copy), copy};
}

Context OutboundDialContext(const Context& ctx, const std::string& tag, const network::Socksaddr& destination) {
  return ctx.WithValue(std::make_shared<OutboundDial>(OutboundDial{ctx.Value<InboundContext>(), tag, destination}));
}

Context OverrideContext(const Context& ctx) {
  auto copy = OwnCopy(ctx);
  if (!copy) return ctx;
  return WithContext(ctx, std::move(copy));
}

}  // namespace quorlane::adapter
