// Rules, rule sets and the "dns" section, kept as the document wrote them.
#pragma once

#include "core/common/json/codec.h"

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

struct Rule : RawItem {};
struct RuleSet : RawItem {};
struct DNSOptions : RawItem {};

}  // namespace quorlane::option
