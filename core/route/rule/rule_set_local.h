// Inline rule sets (rules in the configuration) and local file sets, which
// read a source or binary file and read it again when it changes.
#pragma once

#include <memory>
#include <string>

#include "core/common/filewatch/watcher.h"
#include "core/route/rule/rule_set_base.h"

namespace quorlane::rule {

class LocalRuleSet final : public RuleSetBase {
 public:
  static Result<std::shared_ptr<LocalRuleSet>> New(const Context& ctx, log::ContextLoggerPtr logger,
                                                   const option::RuleSet& options);
  ~LocalRuleSet() override;

  // Starts watching the file; never fails (a watch that cannot start is
  // logged and the set keeps its rules).
  Error StartContext(const Context& ctx, adapter::HTTPStartContext* start_context) override;
  Error PostStart() override { return {}; }
  Error Close() override;

  LocalRuleSet(const Context& ctx, log::ContextLoggerPtr logger, const option::RuleSet& options);

 private:
  Error Reload();

  std::string format_;
  std::string path_;
  std::unique_ptr<filewatch::Watcher> watcher_;
};

}  // namespace quorlane::rule
