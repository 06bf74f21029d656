// The two rule bodies every rule kind shares. A default body holds items
// sorted into condition groups (alternatives within a group, every
// non-empty group required) and an optional rule-set item that receives
// the groups satisfied so far. A logical body combines sub-rules with
// "and" or "or". Both answer in match states.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/rule.h"
#include "core/adapter/rule_match_state.h"
#include "core/route/rule/items.h"

namespace quorlane::rule {

class RuleSetItem;

// The states of any rule or item: its own states when it offers them,
// else the base alone when it matches.
adapter::RuleMatchStateSet MatchHeadlessRuleStatesWithBase(const adapter::HeadlessRule& rule,
                                                           const adapter::RuleStateMatcher* states,
                                                           const adapter::InboundContext& metadata,
                                                           adapter::RuleWalk& walk, adapter::RuleMatchState base);

struct DefaultRuleBody {
  // The condition groups; every item also stands in `all` in creation order.
  std::vector<RuleItem*> items;
  std::vector<RuleItem*> source_address;
  std::vector<RuleItem*> source_port;
  std::vector<RuleItem*> destination_address;
  std::vector<RuleItem*> destination_ip_cidr;
  std::vector<RuleItem*> destination_port;
  std::vector<RuleItemPtr> all;
  RuleSetItem* rule_set = nullptr;  // owned by `all`
  bool invert = false;

  enum class Group { kItems, kSourceAddress, kSourcePort, kDestinationAddress, kDestinationIPCIDR, kDestinationPort };
  void Add(Group group, RuleItemPtr item);
  void AddRuleSet(std::unique_ptr<RuleSetItem> item);

  adapter::RuleMatchStateSet MatchStatesWithBase(const adapter::InboundContext& metadata, adapter::RuleWalk& walk,
                                                 adapter::RuleMatchState base) const;
  std::string String() const;
  Error Start();
  Error Close();
};

struct LogicalRuleBody {
  struct SubRule {
    std::shared_ptr<adapter::HeadlessRule> rule;
    const adapter::RuleStateMatcher* states = nullptr;  // the rule's, when it offers states
    Error (*start)(adapter::HeadlessRule&) = nullptr;
    Error (*close)(adapter::HeadlessRule&) = nullptr;
  };
  std::vector<SubRule> rules;
  bool and_mode = true;
  bool invert = false;

  adapter::RuleMatchStateSet MatchStatesWithBase(const adapter::InboundContext& metadata, adapter::RuleWalk& walk,
                                                 adapter::RuleMatchState base) const;
  std::string String() const;
  Error Start();
  Error Close();
};

}  // namespace quorlane::rule
