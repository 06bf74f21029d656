// Whether any rule of a list, logical rules searched through all their
// levels, satisfies a test of its conditions.
#pragma once

#include <vector>

#include "core/option/rule_forms.h"

namespace quorlane::route {

template <class R, class Predicate>
bool HasRule(const std::vector<R>& rules, Predicate predicate) {
  for (const auto& rule : rules) {
    if (rule.type == option::kRuleTypeLogical) {
      if (HasRule(rule.logical_options.rules, predicate)) return true;
    } else if (rule.type == option::kRuleTypeDefault || rule.type.empty()) {
      if (predicate(rule.default_options)) return true;
    }
  }
  return false;
}

}  // namespace quorlane::route
