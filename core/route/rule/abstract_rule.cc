/*
 * Evaluates default and logical rules on sets of match states, where a state is a bit mask of the
 * address and port groups satisfied so far and an empty set means no match. A default rule starts
 * from the caller's base mask, adds a bit for a group that matches, passes the mask through its
 * rule set and keeps the states that cover its configured groups. A logical rule runs its
 * sub-rules from a common base and joins their sets.
 */
#include "core/route/rule/abstract_rule.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/route/rule/rule_set_item.h"

namespace quorlane::rule {
namespace {

using adapter::RuleMatchState;
using adapter::RuleMatchStateSet;

bool MatchAny(const std::vector<RuleItem*>& items, const adapter::InboundContext& metadata,
              const adapter::RuleWalk& walk) {
  for (const RuleItem* item : items)
    if (item->Match(metadata, walk)) return true;
  return false;
}

}  // namespace

RuleMatchStateSet MatchHeadlessRuleStatesWithBase(const adapter::HeadlessRule& rule,
                                                  const adapter::RuleStateMatcher* states,
                                                  const adapter::InboundContext& metadata, adapter::RuleWalk& walk,
                                                  RuleMatchState base) {
  if (states) return states->MatchStatesWithBase(metadata, walk, base);
  // A rule without a state matcher adds no bits: a match returns the base as it came.
  return rule.Match(metadata, walk) ? RuleMatchStateSet::Single(base) : RuleMatchStateSet();
}

// The list named all owns the item and the group list borrows it, so the raw pointer is taken
// before the move. It stays valid when all grows, because the item itself stays where it is.
void DefaultRuleBody::Add(Group group, RuleItemPtr item) {
  RuleItem* raw = item.get();
  all.push_back(std::move(item));
  switch (group) {
    case Group::kItems:
      items.push_back(raw);
      break;
    case Group::kSourceAddress:
      source_address.push_back(raw);
      break;
    case Group::kSourcePort:
      source_port.push_back(raw);
      break;
    case Group::kDestinationAddress:
      destination_address.push_back(raw);
      break;
    case Group::kDestinationIPCIDR:
      destination_ip_cidr.push_back(raw);
      break;
    case Group::kDestinationPort:
      destination_port.push_back(raw);
      break;
  }
}

// Kept apart from items because it takes and returns states instead of a plain yes or no.
void DefaultRuleBody::AddRuleSet(std::unique_ptr<RuleSetItem> item) {
  rule_set = item.get();
  all.push_back(std::move(item));
}

RuleMatchStateSet DefaultRuleBody::MatchStatesWithBase(const adapter::InboundContext& metadata,
                                                       adapter::RuleWalk& walk, RuleMatchState base) const {
  // A rule without items matches everything, inverted or not.
  if (all.empty()) return RuleMatchStateSet::Single(base);
  auto inverted_failure = [&] { return invert ? RuleMatchStateSet::Single(base) : RuleMatchStateSet(); };
  // An inverted rule starts from zero, or bits inherited from the base could satisfy its own
  // groups. With a source port bit in the base, a source port rule that missed would look matched,
  // and its inversion would fail.
  RuleMatchState state = invert ? 0 : base;
  const bool ip_active = !walk.ignore_destination_ip_cidr_match && !destination_ip_cidr.empty();
  const bool ip_as_source = ip_active && walk.ip_cidr_match_source;
  const bool ip_as_destination = ip_active && !walk.ip_cidr_match_source;

  if (!source_address.empty()) {
    // Records that a group was evaluated, even when it then misses.
    walk.did_match = true;
    if (MatchAny(source_address, metadata, walk)) state |= adapter::kRuleMatchSourceAddress;
  }
  if (ip_as_source) {
    walk.did_match = true;
    if (!(state & adapter::kRuleMatchSourceAddress) && MatchAny(destination_ip_cidr, metadata, walk))
      state |= adapter::kRuleMatchSourceAddress;
  }
  if (!source_port.empty()) {
    walk.did_match = true;
    if (MatchAny(source_port, metadata, walk)) state |= adapter::kRuleMatchSourcePort;
  }
  if (!destination_address.empty()) {
    walk.did_match = true;
    if (MatchAny(destination_address, metadata, walk)) state |= adapter::kRuleMatchDestinationAddress;
  }
  if (ip_as_destination) {
    walk.did_match = true;
    if (!(state & adapter::kRuleMatchDestinationAddress) && MatchAny(destination_ip_cidr, metadata, walk))
      state |= adapter::kRuleMatchDestinationAddress;
  }
  if (!destination_port.empty()) {
    walk.did_match = true;
    if (MatchAny(destination_port, metadata, walk)) state |= adapter::kRuleMatchDestinationPort;
  }
  // Unlike the members of a group, these must all match; the first miss ends the rule before the
  // rule set is asked.
  for (const RuleItem* item : items) {
    walk.did_match = true;
    if (!item->Match(metadata, walk)) return inverted_failure();
  }
  RuleMatchStateSet states;
  if (rule_set) {
    walk.did_match = true;
    // A group that missed above has not failed the rule yet: the rule set receives the mask and
    // may supply the missing bit.
    states = rule_set->MatchStatesWithBase(metadata, walk, state);
  } else {
    states = RuleMatchStateSet::Single(state);
  }
  // Only configured groups are required: source address plus destination port asks for those two
  // bits, wherever they came from.
  RuleMatchState required = 0;
  if (!source_address.empty() || ip_as_source) required |= adapter::kRuleMatchSourceAddress;
  if (!source_port.empty()) required |= adapter::kRuleMatchSourcePort;
  if (!destination_address.empty() || ip_as_destination) required |= adapter::kRuleMatchDestinationAddress;
  if (!destination_port.empty()) required |= adapter::kRuleMatchDestinationPort;
  states = states.Requiring(required);
  if (states.IsEmpty()) return inverted_failure();
  if (!invert) return states;
  // Destination IP items deferred to the DNS answer: an inverted rule of
  // only such items counts as matching until the answer decides.
  if (walk.ignore_destination_ip_cidr_match && states == RuleMatchStateSet::Single(0) && !walk.did_match &&
      !destination_ip_cidr.empty())
    return RuleMatchStateSet::Single(base);
  return {};
}

std::string DefaultRuleBody::String() const {
  std::vector<std::string> parts;
  parts.reserve(all.size());
  for (const auto& item : all) parts.push_back(item->String());
  std::string text = fmt::format("{}", fmt::join(parts, " "));
  return invert ? "!(" + text + ")" : text;
}

Error DefaultRuleBody::Start() {
  for (const auto& item : all)
    if (Error err = item->Start()) return err;
  return {};
}

Error DefaultRuleBody::Close() {
  for (const auto& item : all)
    if (Error err = item->Close()) return err;
  return {};
}

// Each sub-rule walks on its own scratch state; the record is shared.
RuleMatchStateSet LogicalRuleBody::MatchStatesWithBase(const adapter::InboundContext& metadata,
                                                       adapter::RuleWalk& walk, RuleMatchState base) const {
  const RuleMatchState b = invert ? 0 : base;
  auto sub_states = [&](const SubRule& sub) {
    adapter::RuleWalk sub_walk = walk.ForSubRule();
    return MatchHeadlessRuleStatesWithBase(*sub.rule, sub.states, metadata, sub_walk, b);
  };
  if (and_mode) {
    // Sub-rules start from b, not from each other's result. Before inversion, an empty list
    // matches in this mode and fails in the other.
    RuleMatchStateSet acc = RuleMatchStateSet::Single(b);
    for (const auto& sub : rules) {
      RuleMatchStateSet states = sub_states(sub);
      // One empty result settles the conjunction, and the remaining sub-rules are not run.
      if (states.IsEmpty()) return invert ? RuleMatchStateSet::Single(base) : RuleMatchStateSet();
      acc = acc.Combine(states);
    }
    return invert ? RuleMatchStateSet() : acc;
  }
  RuleMatchStateSet acc;
  // There is no stop at the first match, since a later sub-rule may add a different state that an
  // enclosing rule needs.
  for (const auto& sub : rules) acc = acc.Merge(sub_states(sub));
  if (acc.IsEmpty()) return invert ? RuleMatchStateSet::Single(base) : RuleMatchStateSet();
  return invert ? RuleMatchStateSet() : acc;
}

std::string LogicalRuleBody::String() const {
  std::vector<std::string> parts;
  for (const auto& sub : rules) parts.push_back(sub.rule->String());
  std::string text = fmt::format("{}", fmt::join(parts, and_mode ? " && " : " || "));
  return invert ? "!(" + text + ")" : text;
}

Error LogicalRuleBody::Start() {
  // The start callback is optional; a sub-rule without one is passed over.
  for (const auto& sub : rules)
    if (sub.start)
      if (Error err = sub.start(*sub.rule)) return err;
  return {};
}

Error LogicalRuleBody::Close() {
  for (const auto& sub : rules)
    if (sub.close)
      if (Error err = sub.close(*sub.rule)) return err;
  return {};
}

}  // namespace quorlane::rule
