/*
 * Reads and writes the action part of a DNS rule. The "action" key is read first and picks one of
 * four option records, which then takes the remaining keys; writing mirrors this by merging the
 * key with the chosen record. Only the record named by the action is read or written, while the
 * other three keep what they held.
 */
#include "core/option/dns_rule_action.h"

#include "core/option/rule_codec.h"

namespace quorlane::option {

Error DNSRouteOptionsActionOptions::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  // Read into a local, so that a failed read or an action without options leaves *this as it was.
  RawDNSRouteOptionsActionOptions raw;
  if (Error e = ReadLenient(value, raw, state, true)) return e;
  if (!HasKeyExcept(raw, "")) return Error::New("empty DNS route option action");
  static_cast<RawDNSRouteOptionsActionOptions&>(*this) = std::move(raw);
  return {};
}

Result<json::Value> DNSRouteOptionsActionOptions::EncodeJSON(json::EncodeState& state) const {
  return json::WriteRecord(static_cast<const RawDNSRouteOptionsActionOptions&>(*this), state);
}

Error DNSRuleAction::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RuleActionHeader header;
  if (Error e = ReadLenient(value, header, state, true)) return e;
  // Refers to the header's text, not to the member, so the error at the end can still name it
  // after the member has been cleared.
  const std::string& a = header.action;
  action = a.empty() ? kRuleActionRoute : a;
  if (action == kRuleActionRoute) return DecodeRest<RuleActionHeader>(value, route_options, state, true);
  if (action == kRuleActionReject) return DecodeRest<RuleActionHeader>(value, reject_options, state, true);
  if (action == kRuleActionPredefined) return DecodeRest<RuleActionHeader>(value, predefined_options, state, true);
  if (action == kRuleActionRouteOptions) return DecodeRest<RuleActionHeader>(value, route_options_options, state, true);
  // An unknown name is not kept, so the action counts as unset after this failure.
  action.clear();
  return Error::New("unknown DNS rule action: " + a);
}

Result<json::Value> DNSRuleAction::EncodeJSON(json::EncodeState& state) const {
  if (action.empty()) return json::Value::object();
  // Written without an "action" key, since a missing key is read as route; the other actions need
  // the header to be recognised again.
  if (action == kRuleActionRoute) return json::Encode(route_options, state);
  RuleActionHeader header{action};
  if (action == kRuleActionReject) return json::MergeObjects(state, header, reject_options);
  if (action == kRuleActionPredefined) return json::MergeObjects(state, header, predefined_options);
  if (action == kRuleActionRouteOptions) return json::MergeObjects(state, header, route_options_options);
  return Error::New("unknown DNS rule action: " + action);
}

bool DNSRuleAction::IsSet() const {
  // Options filled in by code count even without an action name. A rule that was read successfully
  // always has a name, as a missing one is stored as route.
  return !action.empty() || HasKeyExcept(route_options, "") ||
         HasKeyExcept(static_cast<const RawDNSRouteOptionsActionOptions&>(route_options_options), "") ||
         HasKeyExcept(reject_options, "") || HasKeyExcept(predefined_options, "");
}

}  // namespace quorlane::option
