/*
 * Lets a rule refer to rule sets by tag. Start must run first, as it turns the tags into the sets
 * that matching walks; until then there are none and nothing matches. Match is MatchStatesWithBase
 * with an empty base, reduced to whether any state is left.
 */
#include "core/route/rule/rule_set_item.h"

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
    // A router that is already gone gives the same error as an unknown tag.
    adapter::RuleSetPtr set = router ? router->RuleSet(tag) : nullptr;
    if (!set) return Error::New("rule-set not found: " + tag);
    // A remote set drops its rules after an update when it is not referenced, so the reference is
    // taken before matching begins.
    set->IncRef();
    sets_.push_back(std::move(set));
  }
  return {};
}

// The sets' rules read addresses as this reference says.
adapter::RuleMatchStateSet RuleSetItem::MatchStatesWithBase(const adapter::InboundContext& metadata,
                                                            adapter::RuleWalk& walk,
                                                            adapter::RuleMatchState base) const {
  // A walk of its own, so that the two flags below do not leak into the caller's.
  adapter::RuleWalk members = walk.ForMember();
  members.ip_cidr_match_source = ip_cidr_match_source_;
  members.ip_cidr_accept_empty = ip_cidr_accept_empty_;
  adapter::RuleMatchStateSet out;
  for (const auto& set : sets_) out = out.Merge(set->MatchStates(metadata, members, base));
  return out;
}

bool RuleSetItem::Match(const adapter::InboundContext& metadata, const adapter::RuleWalk& walk) const {
  // MatchStatesWithBase takes a walk it may change, hence the copy.
  adapter::RuleWalk own = walk;
  return !MatchStatesWithBase(metadata, own, 0).IsEmpty();
}

std::string RuleSetItem::String() const { return ListText("rule_set=", tags_); }

bool RuleSetItem::ContainsDestinationIPCIDRRule() const {
  // With this flag the sets' addresses are tested against the source, so none concern the
  // destination.
  if (ip_cidr_match_source_) return false;
  for (const auto& set : sets_)
    if (set->Metadata().contains_ip_cidr_rule) return true;
  return false;
}

}  // namespace quorlane::rule
