// What route, DNS and headless rules share: the logical form, a form that
// carries an action in its own object, and the reading and writing of a
// rule as one of its two forms picked by "type".
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/option/rule_codec.h"

namespace quorlane::option {

inline constexpr const char* kRuleTypeDefault = "default";
inline constexpr const char* kRuleTypeLogical = "logical";
inline constexpr const char* kLogicalModeAnd = "and";
inline constexpr const char* kLogicalModeOr = "or";

// The header of a rule: "type" alone.
struct RuleHeader {
  std::string type;
  template <class V>
  void Fields(V& v) {
    v.Field("type", type);
  }
};

// "mode" over sub-rules of the same kind.
template <class SubRule>
struct LogicalRuleItems {
  std::string mode;
  std::vector<SubRule> rules;
  bool invert = false;
  template <class V>
  void Fields(V& v) {
    v.Field("mode", mode, json::kAlways);
    v.Field("rules", rules);
    v.Field("invert", invert);
  }
  // At least one sub-rule, and every sub-rule valid.
  bool IsValid() const {
    if (rules.empty()) return false;
    for (const auto& rule : rules)
      if (!rule.IsValid()) return false;
    return true;
  }
};

// A rule form whose object also holds the action: the form's own keys are
// read leniently (with the decoding context when `kItemsWithContext`), then
// every other key goes to the action.
template <class Items, class Action, bool kItemsWithContext = true>
struct ActionRule : Items, Action {
  using Items::Fields;

  Error DecodeJSON(const json::Value& value, json::DecodeState& state) {
    Items items;
    if (Error e = ReadLenient(value, items, state, kItemsWithContext)) return e;
    static_cast<Items&>(*this) = std::move(items);
    return DecodeRest<Items>(value, static_cast<Action&>(*this), state, true);
  }
  Result<json::Value> EncodeJSON(json::EncodeState& state) const {
    return json::MergeObjects(state, static_cast<const Items&>(*this), static_cast<const Action&>(*this));
  }
  // A logical form as its sub-rules say; a plain form needs a match key
  // other than "invert", or an action.
  bool IsValid() const {
    if constexpr (requires(const Items& items) { items.IsValid(); })
      return Items::IsValid();
    else
      return HasKeyExcept(static_cast<const Items&>(*this), "invert") || Action::IsSet();
  }
};

// How a rule kind reads its two forms.
struct RuleFormsReading {
  bool header_with_context;  // the "type" header
  bool form_with_context;    // the chosen form's own keys
};

// Reads `rule` (with `type`, `default_options`, `logical_options`): an
// absent or empty type is stored as "default"; the header's keys are left
// out of the chosen form's object.
template <class R>
Error DecodeRuleForms(const json::Value& value, R& rule, json::DecodeState& state, RuleFormsReading reading) {
  RuleNestingGuard guard;
  if (Error e = guard.Check()) return e;
  RuleHeader header;
  if (Error e = ReadLenient(value, header, state, reading.header_with_context)) return e;
  rule.type = header.type.empty() ? kRuleTypeDefault : header.type;
  if (rule.type == kRuleTypeDefault)
    return DecodeRest<RuleHeader>(value, rule.default_options, state, reading.form_with_context);
  if (rule.type == kRuleTypeLogical)
    return DecodeRest<RuleHeader>(value, rule.logical_options, state, reading.form_with_context);
  return Error::New("unknown rule type: " + rule.type);
}

// The default form is written without "type"; the logical form with it
// first.
template <class R>
Result<json::Value> EncodeRuleForms(const R& rule, json::EncodeState& state) {
  if (rule.type == kRuleTypeDefault) return json::Encode(rule.default_options, state);
  if (rule.type == kRuleTypeLogical) return json::MergeObjects(state, RuleHeader{rule.type}, rule.logical_options);
  return Error::New("unknown rule type: " + rule.type);
}

// The chosen form's check; another type aborts with "<unknown>: <type>".
// `empty_is_default` lets an empty type stand for "default".
template <class R>
bool RuleFormsValid(const R& rule, bool empty_is_default, const char* unknown) {
  if ((empty_is_default && rule.type.empty()) || rule.type == kRuleTypeDefault) return rule.default_options.IsValid();
  if (rule.type == kRuleTypeLogical) return rule.logical_options.IsValid();
  std::fprintf(stderr, "%s: %s\n", unknown, rule.type.c_str());
  std::abort();
}

}  // namespace quorlane::option
