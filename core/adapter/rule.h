// Rules as the routers walk them: headless rules (rule-set members and
// sub-rules), route rules, DNS rules with their two matching phases, and
// the refusal errors that reject and bypass actions give.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/inbound_context.h"
#include "core/adapter/rule_match_state.h"
#include "core/adapter/rule_action.h"
#include "core/common/context.h"
#include "core/common/error.h"

namespace quorlane::adapter {

// A rule without an action: matches a record and has a text form.
// Matching only reads the record and the rule and writes only the walk's
// scratch state, so one rule is matched from many tasks at once.
class HeadlessRule {
 public:
  virtual ~HeadlessRule() = default;
  virtual bool Match(const InboundContext& metadata, RuleWalk& walk) const = 0;
  // A match on a walk of its own.
  bool Match(const InboundContext& metadata) const {
    RuleWalk walk;
    return Match(metadata, walk);
  }
  // The rule's text; may be empty.
  virtual std::string String() const = 0;
  // The rule's answer in match states, when it gives one; else null.
  virtual const RuleStateMatcher* StateMatcher() const { return nullptr; }
};
using HeadlessRulePtr = std::shared_ptr<HeadlessRule>;

// A route rule.
class Rule : public HeadlessRule {
 public:
  // "default" or "logical".
  virtual std::string Type() const = 0;
  virtual RuleActionPtr Action() const = 0;
  // Binds what the rule's items refer to; once, before the first match.
  virtual Error Start() = 0;
  virtual Error Close() = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A DNS rule. `Match` is the first phase, before the query is sent: the
// destination IP conditions stand aside. `MatchAddressLimit` is the second
// phase, on a record whose destination addresses hold the answer's
// addresses. `WithAddressLimit` tells whether the rule needs the
// second phase at all (valid after `Start`).
class DNSRule : public Rule {
 public:
  virtual bool MatchAddressLimit(const InboundContext& metadata) const = 0;
  virtual bool WithAddressLimit() const = 0;
};
using DNSRulePtr = std::shared_ptr<DNSRule>;

// "rejected": a refusal by rule, whose cause says how the flow is refused.
const Error& ErrRejected();
// "bypassed": a flow that must leave the TUN stack untouched.
const Error& ErrBypassed();
// The refusal signals of the TUN stack.
const Error& ErrResetByRule();   // "reset by rule"
const Error& ErrDropByRule();    // "drop by rule"
const Error& ErrBypassByRule();  // "bypass by rule"
// The rejected or bypassed error carrying `cause`; its text is its own alone.
Error RejectedError(const Error& cause);
Error BypassedError(const Error& cause);
// True when `err` or a cause below it is a rejected (bypassed) error.
bool IsRejected(const Error& err);
bool IsBypassed(const Error& err);

}  // namespace quorlane::adapter
