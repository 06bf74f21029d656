// The rule sets of "route"."rule_set": inline, local file and remote.
#pragma once

#include "core/adapter/rule_set.h"
#include "core/common/context.h"
#include "core/common/result.h"
#include "core/common/log/logger.h"
#include "core/option/rule_set.h"

namespace quorlane::rule {

Result<adapter::RuleSetPtr> NewRuleSet(const Context& ctx, log::ContextLoggerPtr logger,
                                       const option::RuleSet& options);

}  // namespace quorlane::rule
