#include "core/option/dns_rule.h"

#include <cstdio>
#include <cstdlib>

#include "core/option/rule_codec.h"

namespace quorlane::option {

Error DefaultDNSRule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RawDefaultDNSRule raw;
  if (Error e = ReadLenient(value, raw, state, true)) return e;
  static_cast<RawDefaultDNSRule&>(*this) = std::move(raw);
  return DecodeRest<RawDefaultDNSRule>(value, static_cast<DNSRuleAction&>(*this), state, true);
}

Result<json::Value> DefaultDNSRule::EncodeJSON(json::EncodeState& state) const {
  return json::MergeObjects(state, static_cast<const RawDefaultDNSRule&>(*this),
                            static_cast<const DNSRuleAction&>(*this));
}

bool DefaultDNSRule::IsValid() const {
  return HasKeyExcept(static_cast<const RawDefaultDNSRule&>(*this), "invert") || DNSRuleAction::IsSet();
}

Error LogicalDNSRule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  // The sub-rules are read without the decoding context.
  RawLogicalDNSRule raw;
  if (Error e = ReadLenient(value, raw, state, false)) return e;
  static_cast<RawLogicalDNSRule&>(*this) = std::move(raw);
  return DecodeRest<RawLogicalDNSRule>(value, static_cast<DNSRuleAction&>(*this), state, true);
}

Result<json::Value> LogicalDNSRule::EncodeJSON(json::EncodeState& state) const {
  return json::MergeObjects(state, static_cast<const RawLogicalDNSRule&>(*this),
                            static_cast<const DNSRuleAction&>(*this));
}

bool LogicalDNSRule::IsValid() const {
  if (rules.empty()) return false;
  for (const auto& rule : rules)
    if (!rule.IsValid()) return false;
  return true;
}

Error DNSRule::DecodeJSON(const json::Value& value, json::DecodeState& state) {
  RuleNestingGuard guard;
  if (Error e = guard.Check()) return e;
  RuleHeader header;
  if (Error e = ReadLenient(value, header, state, true)) return e;
  type = header.type.empty() ? kRuleTypeDefault : header.type;
  if (type == kRuleTypeDefault) return DecodeRest<RuleHeader>(value, default_options, state, true);
  if (type == kRuleTypeLogical) return DecodeRest<RuleHeader>(value, logical_options, state, true);
  return Error::New("unknown rule type: " + type);
}

Result<json::Value> DNSRule::EncodeJSON(json::EncodeState& state) const {
  if (type == kRuleTypeDefault) return json::Encode(default_options, state);
  if (type == kRuleTypeLogical) return json::MergeObjects(state, RuleHeader{type}, logical_options);
  return Error::New("unknown rule type: " + type);
}

bool DNSRule::IsValid() const {
  if (type == kRuleTypeDefault) return default_options.IsValid();
  if (type == kRuleTypeLogical) return logical_options.IsValid();
  std::fprintf(stderr, "unknown DNS rule type: %s\n", type.c_str());
  std::abort();
}

DNSRuleAction* DNSRule::Action() {
  if (type == kRuleTypeDefault) return &default_options;
  if (type == kRuleTypeLogical) return &logical_options;
  return nullptr;
}

}  // namespace quorlane::option
