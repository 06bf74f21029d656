// Pre-matching: the rule walk for a TUN flow before its stack accepts it,
// so a rejected flow is refused at the packet level and an ICMP echo flow
// can take the direct route.
#include <algorithm>

#include "core/adapter/rule_action.h"
#include "core/route/router.h"

namespace quorlane::route {
namespace {

// The direct route of `outbound` for the flow, after the network check.
adapter::PreMatchResult DirectRoute(const adapter::OutboundPtr& outbound, const std::string& what,
                                    const adapter::InboundContext& metadata,
                                    std::shared_ptr<adapter::DirectRouteContext> route_context,
                                    std::chrono::nanoseconds timeout) {
  adapter::DirectRouteOutbound* direct = outbound->DirectRoute();
  if (!outbound->HasNetwork(metadata.Identity().network) || !direct)
    return {nullptr,
            Error::New(std::string(constant::NetworkName(metadata.Identity().network)) + " is not supported by " +
                       what + outbound->Tag()),
            nullptr};
  // A domain (a fake IP matching translated) has no address to echo to
  // here; the flow goes on without the direct route.
  if (!metadata.destination.IsIP()) return {};
  auto destination = direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);
  if (!destination) return {nullptr, destination.error(), nullptr};
  return {*destination, {}, nullptr};
}

}  // namespace

adapter::PreMatchResult Router::PreMatch(const adapter::InboundContext& original,
                                         std::shared_ptr<adapter::DirectRouteContext> route_context,
                                         std::chrono::nanoseconds timeout, bool support_bypass) {
  // A TCP or UDP flow keeps its record and walk for routing once it is
  // accepted; an ICMP flow is decided here alone.
  const bool routed_later = original.Identity().network != constant::Network::kICMP;
  std::shared_ptr<adapter::PreMatchedFlow> flow;
  adapter::InboundContext local;
  if (routed_later) {
    flow = std::make_shared<adapter::PreMatchedFlow>();
    flow->metadata = original;
  } else {
    local = original;
  }
  adapter::InboundContext& metadata = routed_later ? flow->metadata : local;
  // Pre-match lines carry no connection ID: the router's own context.
  const Context& ctx = ctx_;
  if (Error err = PrepareMetadata(ctx, metadata)) return {nullptr, err, nullptr};
  Match match;
  // The matched rules are kept only for routing's debug lines.
  const bool keep_matched = routed_later && logger_->Wants(log::kLevelDebug);
  WalkRules(ctx, metadata, true, support_bypass, false, match, keep_matched ? &flow->walk.matched : nullptr);
  if (match.fatal) return {nullptr, match.fatal, nullptr};
  // What routing goes on with: a walk that would have to wait (a name to
  // resolve, data to sniff) goes on at that rule, where routing can wait.
  auto routing = [&]() -> adapter::PreMatchResult {
    if (!flow) return {};
    adapter::PreMatchWalk& walk = flow->walk;
    const bool waits = !match.done || (match.rule && match.rule->Action()->Kind() == adapter::RuleActionKind::kSniff);
    walk.next = static_cast<uint32_t>(match.next);
    walk.done = !waits;
    if (waits) {
      if (!walk.matched.empty() && walk.matched.back() == walk.next) walk.matched.pop_back();
    } else {
      walk.rule = match.rule;
    }
    return {nullptr, {}, std::move(flow)};
  };
  if (!match.done) return routing();
  auto outbounds = outbound_.lock();
  if (!match.rule) {
    if (metadata.Identity().network != constant::Network::kICMP || !outbounds) return routing();
    return DirectRoute(outbounds->Default(), "default outbound: ", metadata, std::move(route_context), timeout);
  }
  adapter::RuleActionPtr action = match.rule->Action();
  std::string tag;
  switch (action->Kind()) {
    case adapter::RuleActionKind::kReject: {
      auto& reject = static_cast<adapter::RuleActionReject&>(*action);
      if (reject.method == adapter::RejectMethod::kReply) {
        if (metadata.Identity().network == constant::Network::kTCP)
          return {nullptr, Error::New("reject method `reply` is not supported for TCP connections"), nullptr};
        if (metadata.Identity().network == constant::Network::kUDP)
          return {nullptr, Error::New("reject method `reply` is not supported for UDP connections"), nullptr};
      }
      return {nullptr, reject.RejectError(nullptr), nullptr};
    }
    case adapter::RuleActionKind::kBypass:
      if (support_bypass) return {nullptr, adapter::BypassedError(adapter::ErrBypassByRule()), nullptr};
      tag = static_cast<const adapter::RuleActionBypass&>(*action).outbound;
      break;
    case adapter::RuleActionKind::kRoute:
      tag = static_cast<const adapter::RuleActionRoute&>(*action).outbound;
      break;
    default:
      return routing();
  }
  if (!route_context || !outbounds) return routing();
  auto outbound = outbounds->Outbound(tag);
  if (!outbound) return {nullptr, Error::New("outbound not found: " + tag), nullptr};
  return DirectRoute(outbound, "outbound: ", metadata, std::move(route_context), timeout);
}

}  // namespace quorlane::route
