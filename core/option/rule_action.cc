/*
 * Reads and writes the action part of a route rule, checking the records whose keys limit one
 * another. RuleAction reads "action" first, then hands the other keys to the one record it names;
 * writing merges the header and that record back into one object. Records without a reader of
 * their own refuse unknown keys, while "route-options", "direct" and "reject" read leniently and
 * add their own checks. Those three fill a local record first and store it only once it passes.
 */
#include "core/option/rule_action.h"

#include <fmt/format.h>

#include "core/common/json/merge.h"
#include "core/option/rule_codec.h"

namespace quorlane::option {

Error RouteOptionsActionOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RawRouteOptionsActionOptions raw;
  if (Error e = ReadLenient(value, raw, state, true)) return e;
  // Emptiness is judged by writing the record back, so a key holding its empty value does not
  // count: {"udp_connect": false} alone is still refused.
  if (!HasKeyExcept(raw, "")) return Error::New("empty route option action");
  if (raw.tls_fragment && raw.tls_record_fragment)
    return Error::New("`tls_fragment` and `tls_record_fragment` are mutually exclusive");
  static_cast<RawRouteOptionsActionOptions&>(*this) = std::move(raw);
  return {};
}

// The cast to the plain base makes the writer go by its fields instead of coming back to this
// method.
Result<json::Value> RouteOptionsActionOptions::EncodeJSON(json::EncodeState& state) const {
  return json::WriteRecord(static_cast<const RawRouteOptionsActionOptions&>(*this), state);
}

Error DirectActionOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  DialerOptions dialer;
  if (Error e = ReadLenient(value, dialer, state, true)) return e;
  // The whole dialer record is read, so "detour" is a known key here and has to be refused by
  // hand.
  if (!dialer.detour.empty()) return Error::New("detour is not available in the current context");
  ReplaceDialerOptions(dialer);
  return {};
}

Result<json::Value> DirectActionOptions::EncodeJSON(json::EncodeState& state) const {
  return json::WriteRecord(static_cast<const DialerOptions&>(*this), state);
}

// The order of these tests matters to DescribeDirectAction, which shows the first two texts only.
// With interface "eth0", mark 255 and reuse_addr set, it gives
// "(bind_interface=eth0,routing_mark=0xff,...)".
std::vector<std::string> DirectActionOptions::Descriptions() const {
  std::vector<std::string> out;
  if (!bind_interface.empty()) out.push_back("bind_interface=" + bind_interface);
  if (inet4_bind_address) out.push_back("inet4_bind_address=" + inet4_bind_address->addr.to_string());
  if (inet6_bind_address) out.push_back("inet6_bind_address=" + inet6_bind_address->addr.to_string());
  if (routing_mark.value != 0) out.push_back(fmt::format("routing_mark=0x{:x}", routing_mark.value));
  if (reuse_addr) out.push_back("reuse_addr");
  if (connect_timeout.value.count() != 0) out.push_back("connect_timeout=" + FormatDuration(connect_timeout.value));
  if (tcp_fast_open) out.push_back("tcp_fast_open");
  if (tcp_multi_path) out.push_back("tcp_multi_path");
  // An optional, so an explicit false is listed too, unlike the plain flags above.
  if (udp_fragment) out.push_back(std::string("udp_fragment=") + (*udp_fragment ? "true" : "false"));
  if (domain_strategy != DomainStrategy::kAsIs) out.push_back("domain_strategy=" + String(domain_strategy));
  if (fallback_delay.value.count() != 0) out.push_back("fallback_delay=" + FormatDuration(fallback_delay.value));
  return out;
}

Error RejectActionOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  json::DecodeState inner = state.Fresh(false);
  RejectActionOptions raw;
  // ReadRecord fills the fields directly; going through json::Decode would pick this same method
  // again.
  if (Error e = json::ReadRecord(value, raw, inner)) return e;
  // Errors kept in the state do not come back from ReadRecord, so they are picked up here before
  // the values are used.
  if (inner.first_soft) return inner.first_soft;
  if (raw.method.empty() || raw.method == kRejectMethodDefault)
    raw.method = kRejectMethodDefault;
  else if (raw.method != kRejectMethodDrop && raw.method != kRejectMethodReply)
    return Error::New("unknown reject method: " + raw.method);
  // Runs after the method is settled: {"no_drop": true} alone has become "default" by now and
  // passes, while the same flag with "drop" fails.
  if (raw.method == kRejectMethodDrop && raw.no_drop) return Error::New("no_drop is not available in current context");
  *this = std::move(raw);
  return {};
}

Result<json::Value> RejectActionOptions::EncodeJSON(json::EncodeState& state) const {
  // Works on a copy because the stored method must stay "default"; the reader fills the name in
  // again when the key is absent.
  RejectActionOptions copy = *this;
  if (copy.method == kRejectMethodDefault) copy.method.clear();
  return json::WriteRecord(copy, state);
}

Error RuleAction::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RuleActionHeader header;
  // Lenient because the keys of the chosen record stand in the same object and are still unknown
  // to the header.
  if (Error e = ReadLenient(value, header, state, true)) return e;
  const std::string& a = header.action;
  if (a.empty() || a == kRuleActionRoute) {
    // Stores the name even when the key was absent, so later code can tell a read action from an
    // untouched one.
    action = kRuleActionRoute;
    return DecodeRest<RuleActionHeader>(value, route_options, state, true);
  }
  if (a == kRuleActionHijackDNS) {
    action = a;
    // No record: the header alone, strictly, so any other key is refused.
    json::DecodeState inner = state.Fresh(true);
    RuleActionHeader again;
    return json::Decode(value, again, inner);
  }
  // Set before the record is read, so a record that fails leaves the name behind; only an unknown
  // name is cleared again. `a` refers to the local header, so the message below still has the
  // text.
  action = a;
  if (a == kRuleActionBypass) return DecodeRest<RuleActionHeader>(value, bypass_options, state, true);
  if (a == kRuleActionRouteOptions) return DecodeRest<RuleActionHeader>(value, route_options_options, state, true);
  if (a == kRuleActionDirect) return DecodeRest<RuleActionHeader>(value, direct_options, state, true);
  if (a == kRuleActionReject) return DecodeRest<RuleActionHeader>(value, reject_options, state, true);
  if (a == kRuleActionSniff) return DecodeRest<RuleActionHeader>(value, sniff_options, state, true);
  if (a == kRuleActionResolve) return DecodeRest<RuleActionHeader>(value, resolve_options, state, true);
  action.clear();
  return Error::New("unknown rule action: " + a);
}

Result<json::Value> RuleAction::EncodeJSON(json::EncodeState& state) const {
  // An action never set adds no keys when merged into its rule.
  if (action.empty()) return json::Value::object();
  // Written without "action", which reads back as "route": {"action": "route", "outbound": "a"}
  // comes out as {"outbound": "a"}.
  if (action == kRuleActionRoute) return json::Encode(route_options, state);
  RuleActionHeader header{action};
  if (action == kRuleActionHijackDNS) return json::Encode(header, state);
  if (action == kRuleActionBypass) return json::MergeObjects(state, header, bypass_options);
  if (action == kRuleActionRouteOptions) return json::MergeObjects(state, header, route_options_options);
  if (action == kRuleActionDirect) return json::MergeObjects(state, header, direct_options);
  if (action == kRuleActionReject) return json::MergeObjects(state, header, reject_options);
  if (action == kRuleActionSniff) return json::MergeObjects(state, header, sniff_options);
  if (action == kRuleActionResolve) return json::MergeObjects(state, header, resolve_options);
  return Error::New("unknown rule action: " + action);
}

// After a successful read the name alone answers this; the records matter for an action filled in
// by code without a name. The two casts test the plain fields rather than the types' own writers.
// A reject method of "default" does not count, since its writer leaves it out.
bool RuleAction::IsSet() const {
  return !action.empty() || HasKeyExcept(route_options, "") || HasKeyExcept(bypass_options, "") ||
         HasKeyExcept(static_cast<const RawRouteOptionsActionOptions&>(route_options_options), "") ||
         HasKeyExcept(static_cast<const DialerOptions&>(direct_options), "") || HasKeyExcept(reject_options, "") ||
         HasKeyExcept(sniff_options, "") || HasKeyExcept(resolve_options, "");
}

}  // namespace quorlane::option
