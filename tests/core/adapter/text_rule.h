// A route rule that matches everything, has a given text and routes to a
// given outbound: what the connection views show of a matched rule.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/rule.h"

namespace quorlane::adapter::testing {

class TextRule final : public Rule {
 public:
  TextRule(std::string text, std::string outbound) : text_(std::move(text)) {
    auto route = std::make_shared<RuleActionRoute>();
    route->outbound = std::move(outbound);
    action_ = std::move(route);
  }
  bool Match(const InboundContext&, RuleWalk&) const override { return true; }
  std::string String() const override { return text_; }
  std::string Type() const override { return "default"; }
  RuleActionPtr Action() const override { return action_; }
  Error Start() override { return {}; }
  Error Close() override { return {}; }

 private:
  std::string text_;
  RuleActionPtr action_;
};

}  // namespace quorlane::adapter::testing
