// The "rule_set" item: joins the rules of referenced rule sets into the
// referring rule's condition groups through match states.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/adapter/router.h"
#include "core/adapter/rule_set.h"
#include "core/route/rule/rule_item.h"

namespace quorlane::rule {

class RuleSetItem final : public RuleItem, public adapter::RuleStateMatcher {
 public:
  // The router is weak: it owns the rules that hold this item.
  RuleSetItem(std::weak_ptr<adapter::Router> router, std::vector<std::string> tags, bool ip_cidr_match_source,
              bool ip_cidr_accept_empty);

  // Resolves the tags to rule sets, taking one reference on each.
  Error Start() override;
  bool Match(const adapter::InboundContext& metadata, const adapter::RuleWalk& walk) const override;
  adapter::RuleMatchStateSet MatchStatesWithBase(const adapter::InboundContext& metadata, adapter::RuleWalk& walk,
                                                 adapter::RuleMatchState base) const override;
  std::string String() const override;
  // Whether a referenced set holds IP-CIDR rules that test destinations.
  bool ContainsDestinationIPCIDRRule() const;

 private:
  std::weak_ptr<adapter::Router> router_;
  std::vector<std::string> tags_;
  std::vector<adapter::RuleSetPtr> sets_;
  bool ip_cidr_match_source_;
  bool ip_cidr_accept_empty_;
};

}  // namespace quorlane::rule
