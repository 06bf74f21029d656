/*
 * Passes reading, writing and checking of a DNS rule to the shared helpers for rule forms, and
 * gives access to its action.
 */
#include "core/option/dns_rule.h"

namespace quorlane::option {

Error DNSRule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  return DecodeRuleForms(value, *this, state, {.header_with_context = true, .form_with_context = true});
}

Result<json::Value> DNSRule::EncodeJSON(json::EncodeState& state) const { return EncodeRuleForms(*this, state); }

bool DNSRule::IsValid() const { return RuleFormsValid(*this, false, "unknown DNS rule type"); }

// Points into the rule itself, so changes made through it alter the rule.
DNSRuleAction* DNSRule::Action() {
  if (type == kRuleTypeDefault) return &default_options;
  if (type == kRuleTypeLogical) return &logical_options;
  return nullptr;
}

}  // namespace quorlane::option
