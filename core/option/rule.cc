#include "core/option/rule.h"

#include <cstdio>
#include <cstdlib>

#include "core/option/rule_codec.h"

namespace quorlane::option {

Error DefaultRule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RawDefaultRule raw;
  if (Error e = ReadLenient(value, raw, state, true)) return e;
  static_cast<RawDefaultRule&>(*this) = std::move(raw);
  return DecodeRest<RawDefaultRule>(value, static_cast<RuleAction&>(*this), state, true);
}

Result<json::Value> DefaultRule::EncodeJSON(json::EncodeState& state) const {
  return json::MergeObjects(state, static_cast<const RawDefaultRule&>(*this), static_cast<const RuleAction&>(*this));
}

bool DefaultRule::IsValid() const {
  return HasKeyExcept(static_cast<const RawDefaultRule&>(*this), "invert") || RuleAction::IsSet();
}

Error LogicalRule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RawLogicalRule raw;
  if (Error e = ReadLenient(value, raw, state, true)) return e;
  static_cast<RawLogicalRule&>(*this) = std::move(raw);
  return DecodeRest<RawLogicalRule>(value, static_cast<RuleAction&>(*this), state, true);
}

Result<json::Value> LogicalRule::EncodeJSON(json::EncodeState& state) const {
  return json::MergeObjects(state, static_cast<const RawLogicalRule&>(*this), static_cast<const RuleAction&>(*this));
}

bool LogicalRule::IsValid() const {
  if (rules.empty()) return false;
  for (const auto& rule : rules)
    if (!rule.IsValid()) return false;
  return true;
}

Error Rule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RuleNestingGuard guard;
  if (Error e = guard.Check()) return e;
  RuleHeader header;
  if (Error e = ReadLenient(value, header, state, true)) return e;
  type = header.type.empty() ? kRuleTypeDefault : header.type;
  // The rule's own keys are read without the decoding context.
  if (type == kRuleTypeDefault) return DecodeRest<RuleHeader>(value, default_options, state, false);
  if (type == kRuleTypeLogical) return DecodeRest<RuleHeader>(value, logical_options, state, false);
  return Error::New("unknown rule type: " + type);
}

Result<json::Value> Rule::EncodeJSON(json::EncodeState& state) const {
  if (type == kRuleTypeDefault) return json::Encode(default_options, state);
  if (type == kRuleTypeLogical) return json::MergeObjects(state, RuleHeader{type}, logical_options);
  return Error::New("unknown rule type: " + type);
}

bool Rule::IsValid() const {
  if (type == kRuleTypeDefault) return default_options.IsValid();
  if (type == kRuleTypeLogical) return logical_options.IsValid();
  std::fprintf(stderr, "unknown rule type: %s\n", type.c_str());
  std::abort();
}

}  // namespace quorlane::option
