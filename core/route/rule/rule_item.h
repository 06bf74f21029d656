// One condition of a default rule. Items are built once from the
// configuration and then only read, from many tasks at once.
#pragma once

#include <string>

#include "core/adapter/inbound_context.h"
#include "core/adapter/rule_match_state.h"
#include "core/common/error.h"

namespace quorlane::rule {

class RuleItem {
 public:
  virtual ~RuleItem() = default;
  // Never fails and never changes the record; missing data is no match.
  // `walk` tells how the rule being walked reads addresses.
  virtual bool Match(const adapter::InboundContext& metadata, const adapter::RuleWalk& walk) const = 0;
  virtual std::string String() const = 0;
  // Binds what the item refers to (the controller, outbounds, rule sets).
  virtual Error Start() { return {}; }
  virtual Error Close() { return {}; }
};

}  // namespace quorlane::rule
