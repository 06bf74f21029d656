// Helpers shared by the readers of rules, rule actions, rule sets and the
// DNS section: lenient reads and the header-plus-record split with or
// without the decoding context.
#pragma once

#include "core/common/json/merge.h"

namespace quorlane::option {

// Reads `value` into `out` ignoring unknown keys; type mismatches still
// fail. `with_context` keeps the caller's context for nested readers.
template <typename T>
Error ReadLenient(const json::Value& value, T& out, const json::DecodeState& state, bool with_context) {
  json::DecodeState inner = with_context ? state.Fresh(false) : json::DecodeState::Plain(false);
  return json::Decode(value, out, inner);
}

// `DecodeExcluding` of header H into `target`, strict, the target's own
// decoder deciding when it has one; `with_context` as above.
template <json::Record H, typename T>
Error DecodeRest(const json::Value& object, T& target, json::DecodeState& state, bool with_context) {
  json::RestDecoder decode = [&target, with_context](const json::Value& rest, json::DecodeState& s) {
    json::DecodeState inner = with_context ? s.Fresh(true) : json::DecodeState::Plain(true);
    return json::Decode(rest, target, inner);
  };
  return json::DecodeExcludingKeys(object, json::RecordKeys<H>(), decode, state);
}

// `DecodeExcluding` of header H without a target: any key besides the
// header's fails with "unexpected key: ".
template <json::Record H>
Error DecodeHeaderOnly(const json::Value& object, json::DecodeState& state) {
  return json::DecodeExcludingKeys(object, json::RecordKeys<H>(), {}, state);
}

// Logical rules nest their sub-rules; a bound on the depth keeps a hostile
// document from exhausting the stack of the reader and of every walk over
// the rules later.
inline constexpr int kMaxRuleNesting = 64;
inline thread_local int rule_nesting_depth = 0;

class RuleNestingGuard {
 public:
  RuleNestingGuard() { ++rule_nesting_depth; }
  ~RuleNestingGuard() { --rule_nesting_depth; }
  RuleNestingGuard(const RuleNestingGuard&) = delete;
  RuleNestingGuard& operator=(const RuleNestingGuard&) = delete;
  Error Check() const {
    if (rule_nesting_depth > kMaxRuleNesting) return Error::New("rules nested too deeply");
    return {};
  }
};

// True when the record, written back, has a key other than `except`:
// that is, some field differs from empty.
template <typename T>
bool HasKeyExcept(const T& record, std::string_view except) {
  json::EncodeState state;
  auto written = json::Encode(record, state);
  if (!written.ok()) return true;  // a value that cannot be written is set
  if (!written->is_object()) return !written->is_null();
  for (auto it = written->begin(); it != written->end(); ++it)
    if (it.key() != except) return true;
  return false;
}

}  // namespace quorlane::option
