// Rules, rule sets and the "dns" section of the configuration document.
#pragma once

#include "core/common/json/codec.h"
#include "core/option/rule.h"
#include "core/option/rule_set.h"

namespace quorlane::option {

// A JSON value carried through unchanged.
struct RawItem {
  json::Value raw;
  Error DecodeJSON(const json::Value& value, json::DecodeState&) {
    raw = value;
    return {};
  }
  Result<json::Value> EncodeJSON(json::EncodeState&) const { return raw; }
};

struct DNSOptions : RawItem {};

}  // namespace quorlane::option
