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
  // Only outbounds that take the direct route list "icmp".
  auto* direct = dynamic_cast<adapter::DirectRouteOutbound*>(outbound.get());
  if (!outbound->HasNetwork(metadata.Identity().network) || !direct)
    return {nullptr, Error::New(std::string(constant::NetworkName(metadata.Identity().network)) +
                                " is not supported by " + what + outbound->Tag())};
  // A domain (a fake IP matching translated) has no address to echo to
  // here; the flow goes on without the direct route.
  if (!metadata.destination.IsIP()) return {};
  auto destination = direct->NewDirectRouteConnection(metadata, std::move(route_context), timeout);
  if (!destination) return {nullptr, destination.error()};
  return {*destination, {}};
}

}  // namespace

adapter::PreMatchResult Router::PreMatch(const adapter::InboundContext& original,
                                         std::shared_ptr<adapter::DirectRouteContext> route_context,
                                         std::chrono::nanoseconds timeout, bool support_bypass) {
  adapter::InboundContext metadata = original;
  // Pre-match lines carry no connection ID: the router's own context.
  const Context& ctx = ctx_;
  if (Error err = PrepareMetadata(ctx, metadata)) return {nullptr, err};
  Match match;
  WalkRules(ctx, metadata, true, support_bypass, false, match);
  if (match.fatal) return {nullptr, match.fatal};
  // A walk that would have to wait (a name to resolve) leaves the decision
  // to routing once the flow is accepted.
  if (!match.done) return {};
  auto outbounds = outbound_.lock();
  if (!match.rule) {
    if (metadata.Identity().network != constant::Network::kICMP || !outbounds) return {};
    return DirectRoute(outbounds->Default(), "default outbound: ", metadata, std::move(route_context), timeout);
  }
  adapter::RuleActionPtr action = match.rule->Action();
  std::string tag;
  switch (action->Kind()) {
    case adapter::RuleActionKind::kReject: {
      auto& reject = static_cast<adapter::RuleActionReject&>(*action);
      if (reject.method == adapter::RejectMethod::kReply) {
        if (metadata.Identity().network == constant::Network::kTCP)
          return {nullptr, Error::New("reject method `reply` is not supported for TCP connections")};
        if (metadata.Identity().network == constant::Network::kUDP)
          return {nullptr, Error::New("reject method `reply` is not supported for UDP connections")};
      }
      return {nullptr, reject.RejectError(nullptr)};
    }
    case adapter::RuleActionKind::kBypass:
      if (support_bypass) return {nullptr, adapter::BypassedError(adapter::ErrBypassByRule())};
      tag = static_cast<const adapter::RuleActionBypass&>(*action).outbound;
      break;
    case adapter::RuleActionKind::kRoute:
      tag = static_cast<const adapter::RuleActionRoute&>(*action).outbound;
      break;
    default:
      return {};
  }
  if (!route_context || !outbounds) return {};
  auto outbound = outbounds->Outbound(tag);
  if (!outbound) return {nullptr, Error::New("outbound not found: " + tag)};
  return DirectRoute(outbound, "outbound: ", metadata, std::move(route_context), timeout);
}

}  // namespace quorlane::route
