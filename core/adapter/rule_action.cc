/*
 * Builds the texts that rule actions show and picks the refusal a reject action gives each flow.
 * For the texts, the set options are gathered as a list, then joined by commas in parentheses
 * after the action's name; some actions shrink to the bare name when nothing is set. Refusing is
 * the one stateful step: it keeps recent rejection times under a lock, so that a burst of resets
 * turns into drops.
 */
#include "core/adapter/rule_action.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>

#include "core/adapter/rule.h"
#include "core/common/log/logger.h"
#include "core/option/dns_record.h"
#include "core/option/duration.h"

namespace quorlane::adapter {
namespace {

std::string Joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

std::string Parenthesised(const char* name, const std::vector<std::string>& parts) {
  return std::string(name) + "(" + Joined(parts) + ")";
}

// The resolve action writes its parts with underscores, the DNS actions
// with hyphens.
std::vector<std::string> DNSParts(const DNSActionOptions& o, bool with_strategy, const char* sep) {
  // An option is written only when set. The optional ones are tested for presence, not value, so a
  // TTL of 0 still shows: with "_" it reads rewrite_ttl=0, with "-" rewrite-ttl=0.
  std::vector<std::string> parts;
  if (with_strategy && o.strategy != option::DomainStrategy::kAsIs) parts.push_back(option::String(o.strategy));
  if (o.disable_cache) parts.push_back(fmt::format("disable{}cache", sep));
  if (o.rewrite_ttl) parts.push_back(fmt::format("rewrite{}ttl={}", sep, *o.rewrite_ttl));
  if (o.client_subnet) parts.push_back(fmt::format("client{}subnet={}", sep, o.client_subnet->String()));
  return parts;
}

}  // namespace

std::vector<std::string> RouteOptions::Descriptions() const {
  std::vector<std::string> out;
  // An address that is neither a domain nor an IP counts as unset and adds no text.
  if (override_address.IsFqdn())
    out.push_back("override-address=" + override_address.Fqdn());
  else if (override_address.IsIP())
    out.push_back("override-address=" + override_address.AddrString());
  if (override_port) out.push_back(fmt::format("override-port={}", override_port));
  if (network_strategy) out.push_back("network-strategy=" + constant::NetworkStrategyName(*network_strategy));
  if (fallback_delay.count()) out.push_back("fallback-delay=" + option::FormatDuration(fallback_delay));
  if (udp_disable_domain_unmapping) out.push_back("udp-disable-domain-unmapping");
  if (udp_connect) out.push_back("udp-connect");
  // Only the presence of the timeout is told, not its length, unlike the two fallback delays.
  if (udp_timeout.count()) out.push_back("udp-timeout");
  if (tls_fragment) out.push_back("tls-fragment");
  if (tls_fragment_fallback_delay.count())
    out.push_back("tls-fragment-fallback-delay=" + option::FormatDuration(tls_fragment_fallback_delay));
  if (tls_record_fragment) out.push_back("tls-record-fragment");
  return out;
}

std::string RuleActionRoute::String() const {
  // The outbound comes first, so an outbound "a" with override port 443 gives
  // route(a,override-port=443).
  std::vector<std::string> parts{outbound};
  for (auto& d : options.Descriptions()) parts.push_back(std::move(d));
  return Parenthesised("route", parts);
}

std::string RuleActionRouteOptions::String() const { return Parenthesised("route-options", options.Descriptions()); }

std::string RuleActionBypass::String() const {
  // Without an outbound the text ends here, and options that are set do not show in it.
  if (outbound.empty()) return "bypass()";
  std::vector<std::string> parts{outbound};
  for (auto& d : options.Descriptions()) parts.push_back(std::move(d));
  return Parenthesised("bypass", parts);
}

std::string_view RejectMethodName(RejectMethod method) {
  switch (method) {
    case RejectMethod::kDefault:
      return "default";
    case RejectMethod::kDrop:
      return "drop";
    case RejectMethod::kReply:
      return "reply";
  }
  // Reached only by a value outside the enum. With no default label in the switch, compilers can
  // warn when a new method lacks its case.
  return "default";
}

std::optional<RejectMethod> RejectMethodFromName(std::string_view name) {
  // Searching through RejectMethodName keeps both directions in step, but a new method must also
  // join this list to be found by name. The comparison is exact, including case.
  for (RejectMethod m : {RejectMethod::kDefault, RejectMethod::kDrop, RejectMethod::kReply})
    if (RejectMethodName(m) == name) return m;
  return std::nullopt;
}

std::string RuleActionReject::String() const {
  if (method == RejectMethod::kDefault) return "reject";
  return "reject(" + std::string(RejectMethodName(method)) + ")";
}

Error RuleActionReject::RejectError(const Context* ctx) {
  // The order of these tests matters: reply and drop are settled before no_drop is looked at, so
  // no_drop affects only the default method. These three exits touch no shared state and need no
  // lock.
  if (method == RejectMethod::kReply) return {};
  if (method == RejectMethod::kDrop) return RejectedError(ErrDropByRule());
  if (no_drop) return RejectedError(ErrResetByRule());
  std::lock_guard lock(mu_);
  // The clock is read under the lock, so concurrent flows append their stamps in time order, which
  // the prefix scan below relies on.
  const Clock::time_point at = now();
  // The stamps are in time order: drop the expired prefix.
  size_t keep = 0;
  while (keep < drop_counter_.size() && at - drop_counter_[keep] > std::chrono::seconds(30)) ++keep;
  drop_counter_.erase(drop_counter_.begin(), drop_counter_.begin() + keep);
  // The current refusal is counted before the test: with 50 stamps in the window the 50th flow is
  // still reset and the 51st dropped. Dropped flows are stamped too, so a flood that goes on keeps
  // being dropped until fewer than 50 earlier stamps are at most 30 seconds old.
  drop_counter_.push_back(at);
  if (drop_counter_.size() > 50) {
    if (ctx && logger) logger->DebugContext(*ctx, "dropped due to flooding");
    return RejectedError(ErrDropByRule());
  }
  return RejectedError(ErrResetByRule());
}

std::string RuleActionSniff::String() const {
  if (sniffer_names.empty() && timeout.count() == 0) return "sniff";
  // A copy, since the timeout is appended to the list and the action's own sniffer names must stay
  // as they are.
  std::vector<std::string> parts = sniffer_names;
  if (timeout.count()) parts.push_back(option::FormatDuration(timeout));
  return Parenthesised("sniff", parts);
}

std::string RuleActionResolve::String() const {
  std::vector<std::string> parts;
  if (!server.empty()) parts.push_back(server);
  for (auto& p : DNSParts(options, true, "_")) parts.push_back(std::move(p));
  if (parts.empty()) return "resolve";
  return Parenthesised("resolve", parts);
}

std::string RuleActionDNSRoute::String() const {
  // The server is written even when empty. The strategy is left out here, as it is for the DNS
  // route options; only the resolve action shows it.
  std::vector<std::string> parts{server};
  for (auto& p : DNSParts(options, false, "-")) parts.push_back(std::move(p));
  return Parenthesised("route", parts);
}

std::string RuleActionDNSRouteOptions::String() const {
  return Parenthesised("route-options", DNSParts(options, false, "-"));
}

std::string RuleActionPredefined::String() const {
  // A response code without a name leaves an empty first part, and the records still follow in the
  // order answer, ns, extra.
  std::vector<std::string> parts{std::string(option::RCodeName(rcode).value_or(""))};
  for (const auto* section : {&answer, &ns, &extra})
    for (const auto& record : *section) parts.push_back(record.ZoneLine());
  return Parenthesised("predefined", parts);
}

}  // namespace quorlane::adapter
