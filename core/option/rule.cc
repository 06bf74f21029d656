#include "core/option/rule.h"

namespace quorlane::option {

// The rule's own keys are read without the decoding context.
Error Rule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  return DecodeRuleForms(value, *this, state, {.header_with_context = true, .form_with_context = false});
}

Result<json::Value> Rule::EncodeJSON(json::EncodeState& state) const { return EncodeRuleForms(*this, state); }

bool Rule::IsValid() const { return RuleFormsValid(*this, false, "unknown rule type"); }

}  // namespace quorlane::option
