// What inline, local and remote rule sets share: the rule list as an
// immutable snapshot swapped on every load, the metadata scan, matching,
// reference counting and update callbacks.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/adapter/rule.h"
#include "core/adapter/rule_set.h"
#include "core/common/context.h"
#include "core/common/log/logger.h"
#include "core/option/rule_set.h"
#include "core/route/qlk/reader.h"

namespace quorlane::rule {

// The metadata flags of a list of rule records, nested rules included.
adapter::RuleSetMetadata ScanRuleSetMetadata(const std::vector<option::HeadlessRule>& rules);

// The rule records of a rule-set file's bytes in `format`, version checked.
Result<std::vector<option::HeadlessRule>> DecodeRuleSetContent(std::string_view format,
                                                               std::span<const uint8_t> content);

class RuleSetBase : public adapter::RuleSet {
 public:
  RuleSetBase(const Context& ctx, log::ContextLoggerPtr logger, std::string tag);

  std::string Name() const override { return tag_; }
  void Cleanup() override;
  adapter::RuleSetMetadata Metadata() const override;
  void IncRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void DecRef() override;
  adapter::RuleMatchStateSet MatchStates(const adapter::InboundContext& metadata, const adapter::RuleWalk& walk,
                                         adapter::RuleMatchState base) const override;
  std::vector<std::shared_ptr<const network::IPRangeSet>> ExtractIPSet() const override;
  adapter::RuleSetCallbackHandle RegisterCallback(adapter::RuleSetUpdateCallback callback) override;
  void UnregisterCallback(adapter::RuleSetCallbackHandle handle) override;
  std::string String() const override;

 protected:
  // Builds the records into rules, then swaps them in with their metadata
  // and runs the callbacks; on failure the previous rules stay.
  Error LoadRules(const std::vector<option::HeadlessRule>& records);
  // Drops the rule list, keeping the metadata.
  void DropRules();
  bool Referenced() const { return refs_.load(std::memory_order_relaxed) > 0; }

  Context ctx_;
  log::ContextLoggerPtr logger_;
  std::string tag_;

 private:
  // A rule with its answer in states, found once when the list is built.
  struct Member {
    adapter::HeadlessRulePtr rule;
    const adapter::RuleStateMatcher* states = nullptr;
  };
  using RuleList = std::vector<Member>;
  std::shared_ptr<const RuleList> Snapshot() const;

  mutable std::shared_mutex access_;
  std::shared_ptr<const RuleList> rules_;
  adapter::RuleSetMetadata metadata_;
  std::vector<std::pair<adapter::RuleSetCallbackHandle, adapter::RuleSetUpdateCallback>> callbacks_;
  std::atomic<int32_t> refs_{0};
};

}  // namespace quorlane::rule
