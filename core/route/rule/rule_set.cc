/*
 * Chooses the rule-set class from the type in the options and returns it behind the common adapter
 * interface.
 */
#include "core/route/rule/rule_set.h"

#include "core/route/rule/rule_set_local.h"
#include "core/route/rule/rule_set_remote.h"

namespace quorlane::rule {

Result<adapter::RuleSetPtr> NewRuleSet(const Context& ctx, log::ContextLoggerPtr logger,
                                       const option::RuleSet& options) {
  // An empty type is handled like inline and local. LocalRuleSet::New can fail and is checked; the
  // remote set is constructed directly.
  if (options.type == option::kRuleSetTypeInline || options.type == option::kRuleSetTypeLocal || options.type.empty()) {
    auto set = LocalRuleSet::New(ctx, std::move(logger), options);
    if (!set) return set.error();
    return adapter::RuleSetPtr(std::move(*set));
  }
  if (options.type == option::kRuleSetTypeRemote)
    return adapter::RuleSetPtr(std::make_shared<RemoteRuleSet>(ctx, std::move(logger), options));
  return Error::New("unknown rule-set type: " + options.type);
}

}  // namespace quorlane::rule
