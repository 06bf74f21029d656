// Match states: which of the four condition groups (source address,
// source port, destination address, destination port) one way of matching
// satisfied, and sets of them. A rule matches when its set is not empty;
// carrying states instead of a yes or no lets a referenced rule set
// satisfy the groups of the rule that refers to it. Beside them, the
// scratch state of one walk over a rule, which the walk keeps as a local
// so that matching only reads the flow's record.
#pragma once

#include <bit>
#include <cstdint>

namespace quorlane::adapter {

struct InboundContext;

using RuleMatchState = uint8_t;  // 0..15
inline constexpr RuleMatchState kRuleMatchSourceAddress = 1;
inline constexpr RuleMatchState kRuleMatchSourcePort = 2;
inline constexpr RuleMatchState kRuleMatchDestinationAddress = 4;
inline constexpr RuleMatchState kRuleMatchDestinationPort = 8;

// Bit s is set when state s belongs to the set.
class RuleMatchStateSet {
 public:
  constexpr RuleMatchStateSet() = default;
  static constexpr RuleMatchStateSet Single(RuleMatchState state) { return RuleMatchStateSet(uint16_t(1u << state)); }
  static constexpr RuleMatchStateSet FromBits(uint16_t bits) { return RuleMatchStateSet(bits); }

  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr bool Contains(RuleMatchState state) const { return (bits_ >> state) & 1u; }
  constexpr void Add(RuleMatchState state) { bits_ |= uint16_t(1u << state); }
  constexpr uint16_t Bits() const { return bits_; }
  constexpr RuleMatchStateSet Merge(RuleMatchStateSet other) const { return RuleMatchStateSet(bits_ | other.bits_); }
  // Every a|b for a in this set and b in `other`.
  constexpr RuleMatchStateSet Combine(RuleMatchStateSet other) const {
    RuleMatchStateSet out;
    for (uint16_t a = bits_; a; a &= a - 1)
      for (uint16_t b = other.bits_; b; b &= b - 1) out.Add(RuleMatchState(std::countr_zero(a) | std::countr_zero(b)));
    return out;
  }
  // Every s|base.
  constexpr RuleMatchStateSet WithBase(RuleMatchState base) const {
    RuleMatchStateSet out;
    for (uint16_t a = bits_; a; a &= a - 1) out.Add(RuleMatchState(std::countr_zero(a) | base));
    return out;
  }
  // The states that carry every bit of `required`.
  constexpr RuleMatchStateSet Requiring(RuleMatchState required) const {
    RuleMatchStateSet out;
    for (uint16_t a = bits_; a; a &= a - 1) {
      auto s = RuleMatchState(std::countr_zero(a));
      if ((s & required) == required) out.Add(s);
    }
    return out;
  }
  constexpr bool operator==(const RuleMatchStateSet&) const = default;

 private:
  explicit constexpr RuleMatchStateSet(uint16_t bits) : bits_(bits) {}
  uint16_t bits_ = 0;
};

// What one walk over a rule carries from a rule down to its sub-rules and
// items, and what it learns on the way.
struct RuleWalk {
  // IP-CIDR items test the source address instead of the destination (a
  // rule-set reference with "rule_set_ip_cidr_match_source").
  bool ip_cidr_match_source = false;
  // A destination IP-CIDR item matches a record with no address at all.
  bool ip_cidr_accept_empty = false;
  // The destination IP conditions stand aside (a DNS rule before the answer).
  bool ignore_destination_ip_cidr_match = false;
  // Some condition group was tested.
  bool did_match = false;

  // The walk a sub-rule starts with: only the deferral of the destination
  // IP conditions carries over.
  constexpr RuleWalk ForSubRule() const {
    RuleWalk out;
    out.ignore_destination_ip_cidr_match = ignore_destination_ip_cidr_match;
    return out;
  }
  // The walk a rule-set member starts with: nothing tested yet.
  constexpr RuleWalk ForMember() const {
    RuleWalk out = *this;
    out.did_match = false;
    return out;
  }
};

// A rule, rule set or item that answers in states rather than yes or no.
class RuleStateMatcher {
 public:
  virtual ~RuleStateMatcher() = default;
  virtual RuleMatchStateSet MatchStatesWithBase(const InboundContext& metadata, RuleWalk& walk,
                                                RuleMatchState base) const = 0;
};

}  // namespace quorlane::adapter
