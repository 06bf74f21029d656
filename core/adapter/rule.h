// Route rules and the actions that decide a flow, as the router walks them.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/inbound_context.h"
#include "core/common/context.h"
#include "core/common/error.h"

namespace quorlane::adapter {

class RuleAction {
 public:
  virtual ~RuleAction() = default;
  // "route", "route-options", "bypass", "reject", "hijack-dns", "sniff",
  // "resolve" or "direct".
  virtual std::string Type() const = 0;
  // The action's text in match log lines.
  virtual std::string String() const = 0;
};
using RuleActionPtr = std::shared_ptr<RuleAction>;

// "route" and "bypass": the outbound the flow leaves through (a bypass may
// name none).
class RuleActionOutbound : public RuleAction {
 public:
  virtual std::string Outbound() const = 0;
};

class RuleActionReject : public RuleAction {
 public:
  std::string Type() const override { return "reject"; }
  // "default", "drop" or "reply".
  virtual std::string Method() const = 0;
  // The refusal to give the flow; none for "reply".
  virtual Error RejectError(const Context& ctx) = 0;
};

class Rule {
 public:
  virtual ~Rule() = default;
  // May set the per-rule match state of `metadata`.
  virtual bool Match(InboundContext& metadata) = 0;
  virtual RuleActionPtr Action() const = 0;
  // The rule's text; may be empty.
  virtual std::string String() const = 0;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
};
using RulePtr = std::shared_ptr<Rule>;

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
// True when `err` or a cause below it is a rejected error.
bool IsRejected(const Error& err);

}  // namespace quorlane::adapter
