/*
 * Turns a rule record that cannot be used into an error, for route, DNS and headless rules. Each
 * check settles the type first, then the conditions, then the destination where one is asked for.
 * Logical rules recurse into their sub-rules, and an error gains the sub-rule's index at each
 * level on its way out. The first error ends the check.
 */
#include "core/option/rule_check.h"

#include "core/experimental/deprecated/manager.h"
#include "core/experimental/deprecated/notes.h"

namespace quorlane::option {
namespace {

Error MissingConditions() { return Error::New("missing conditions"); }

// Keys that older cores read and that are gone now.
template <typename Raw>
Error CheckRemovedKeys(const Raw& raw) {
  if (!raw.geosite.empty())
    return Error::New("geosite database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0");
  if (!raw.source_geoip.empty() || !raw.geoip.empty())
    return Error::New("geoip database is deprecated in quorlane 1.8.0 and removed in quorlane 1.12.0");
  // The flag alone passes; it is refused only beside a rule set.
  if (!raw.rule_set.empty() && raw.rule_set_ipcidr_match_source)
    return Error::New("rule_set_ipcidr_match_source is deprecated in quorlane 1.10.0 and removed in quorlane 1.11.0");
  return {};
}

// An empty name counts as "route", as it does when read, so a record built in code needs its
// destination too. Route and DNS rules share this test.
bool IsRouteAction(const std::string& action) { return action.empty() || action == kRuleActionRoute; }

// The index counts from zero: a fault in the third sub-rule is reported under "sub rule[2]".
Error SubRuleError(size_t index, const Error& cause) { return Wrap("sub rule[" + std::to_string(index) + "]", cause); }

}  // namespace

Error CheckRule(const Rule& rule, bool check_outbound) {
  const bool is_default = rule.type.empty() || rule.type == kRuleTypeDefault;
  // Tested before any validity call, because Rule::IsValid aborts the process on an unknown type,
  // while this returns an error.
  if (!is_default && rule.type != kRuleTypeLogical) return Error::New("unknown rule type: " + rule.type);
  if (is_default) {
    const DefaultRule& d = rule.default_options;
    if (!d.IsValid()) return MissingConditions();
    if (check_outbound && IsRouteAction(d.action) && d.route_options.outbound.empty())
      return Error::New("missing outbound field");
    return CheckRemovedKeys(d);
  }
  const LogicalRule& l = rule.logical_options;
  // Comes before the loop, so a logical rule found invalid as a whole reports missing conditions
  // without an index.
  if (!l.IsValid()) return MissingConditions();
  if (check_outbound && IsRouteAction(l.action) && l.route_options.outbound.empty())
    return Error::New("missing outbound field");
  // Passing false holds at every depth, so only the outermost rule must name an outbound.
  for (size_t i = 0; i < l.rules.size(); ++i)
    if (Error e = CheckRule(l.rules[i], false)) return SubRuleError(i, e);
  return {};
}

Error CheckDNSRule(const Context& ctx, const DNSRule& rule, bool check_server) {
  const bool is_default = rule.type.empty() || rule.type == kRuleTypeDefault;
  if (!is_default && rule.type != kRuleTypeLogical) return Error::New("unknown rule type: " + rule.type);
  if (is_default) {
    const DefaultDNSRule& d = rule.default_options;
    if (!d.IsValid()) return MissingConditions();
    if (check_server && IsRouteAction(d.action) && d.route_options.server.empty())
      return Error::New("missing server field");
    if (Error e = CheckRemovedKeys(d)) return e;
    // Only a note, so the rule still passes. It comes last, after the tests that can fail, and a
    // sub-rule matching outbound tags reports it as well.
    if (!d.outbound.empty()) deprecated::Report(ctx, deprecated::kOutboundDNSRuleItem);
    return {};
  }
  const LogicalDNSRule& l = rule.logical_options;
  if (!l.IsValid()) return MissingConditions();
  if (check_server && IsRouteAction(l.action) && l.route_options.server.empty())
    return Error::New("missing server field");
  for (size_t i = 0; i < l.rules.size(); ++i)
    if (Error e = CheckDNSRule(ctx, l.rules[i], false)) return SubRuleError(i, e);
  return {};
}

// Takes no destination flag and tests neither an action nor removed keys: only type and conditions
// count. An empty Error means the rule passed.
Error CheckHeadlessRule(const HeadlessRule& rule) {
  const bool is_default = rule.type.empty() || rule.type == kRuleTypeDefault;
  if (!is_default && rule.type != kRuleTypeLogical) return Error::New("unknown rule type: " + rule.type);
  if (is_default) return rule.default_options.IsValid() ? Error() : MissingConditions();
  if (!rule.logical_options.IsValid()) return MissingConditions();
  for (size_t i = 0; i < rule.logical_options.rules.size(); ++i)
    if (Error e = CheckHeadlessRule(rule.logical_options.rules[i])) return SubRuleError(i, e);
  return {};
}

std::string DescribeDirectAction(const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) return "";
  std::string out = "(" + descriptions[0];
  if (descriptions.size() >= 2) out += "," + descriptions[1];
  // Exactly two items close plainly as "(a,b)"; with a third, "c" is dropped and the text becomes
  // "(a,b,...)".
  out += descriptions.size() > 2 ? ",...)" : ")";
  return out;
}

}  // namespace quorlane::option
