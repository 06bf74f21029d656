#include "core/route/rule/rule_set_item.h"

#include "core/adapter/inbound_context_helpers.h"
#include "core/route/rule/item_text.h"

namespace quorlane::rule {

RuleSetItem::RuleSetItem(std::weak_ptr<adapter::Router> router, std::vector<std::string> tags,
                         bool ip_cidr_match_source, bool ip_cidr_accept_empty)
    : router_(std::move(router)),
      tags_(std::move(tags)),
      ip_cidr_match_source_(ip_cidr_match_source),
      ip_cidr_accept_empty_(ip_cidr_accept_empty) {}

Error RuleSetItem::Start() {
  auto router = router_.lock();
  for (const auto& tag : tags_) {
    adapter::RuleSetPtr set = router ? router->RuleSet(tag) : nullptr;
    if (!set) return Error::New("rule-set not found: " + tag);
    set->IncRef();
    sets_.push_back(std::move(set));
  }
  return {};
}

adapter::RuleMatchStateSet RuleSetItem::MatchStatesWithBase(adapter::InboundContext& metadata,
                                                            adapter::RuleMatchState base) const {
  adapter::RuleMatchStateSet out;
  for (const auto& set : sets_) {
    adapter::InboundContext copy = metadata;
    adapter::ResetRuleMatchCache(copy);
    copy.ip_cidr_match_source = ip_cidr_match_source_;
    copy.ip_cidr_accept_empty = ip_cidr_accept_empty_;
    out = out.Merge(set->MatchStates(copy, base));
  }
  return out;
}

bool RuleSetItem::Match(const adapter::InboundContext& metadata) const {
  adapter::InboundContext copy = metadata;
  return !MatchStatesWithBase(copy, 0).IsEmpty();
}

std::string RuleSetItem::String() const { return ListText("rule_set=", tags_); }

bool RuleSetItem::ContainsDestinationIPCIDRRule() const {
  if (ip_cidr_match_source_) return false;
  for (const auto& set : sets_)
    if (set->Metadata().contains_ip_cidr_rule) return true;
  return false;
}

}  // namespace quorlane::rule
