#include "core/route/router.h"

#include <set>

#include "core/common/service/registry.h"

namespace quorlane::route {

namespace {

class PlaceholderAction final : public adapter::RuleAction {
 public:
  explicit PlaceholderAction(std::string type) : type_(std::move(type)) {}
  std::string Type() const override { return type_; }
  std::string String() const override { return type_; }

 private:
  std::string type_;
};

// A configured rule of a core without the rule engine: it keeps its place
// and its action's name in the rule list and matches nothing.
class UnmatchedRule final : public adapter::Rule {
 public:
  explicit UnmatchedRule(std::string action) : action_(std::make_shared<PlaceholderAction>(std::move(action))) {}
  bool Match(adapter::InboundContext&) override { return false; }
  adapter::RuleActionPtr Action() const override { return action_; }
  std::string String() const override { return ""; }
  Error Start() override { return {}; }
  Error Close() override { return {}; }

 private:
  adapter::RuleActionPtr action_;
};

}  // namespace

Result<adapter::RulePtr> NewRule(const Context&, log::ContextLoggerPtr, const option::Rule& rule, bool) {
  std::string action = rule.type == "logical" ? rule.logical_options.action : rule.default_options.action;
  if (action.empty()) action = "route";
  return adapter::RulePtr(std::make_shared<UnmatchedRule>(std::move(action)));
}

Router::Router(const Context& ctx, log::ContextLoggerPtr logger, RuleFactory rule_factory)
    : ctx_(ctx),
      logger_(std::move(logger)),
      built_without_rule_engine_(!rule_factory),
      rule_factory_(rule_factory ? std::move(rule_factory) : RuleFactory(NewRule)),
      inbound_(service::FromContext<adapter::InboundManager>(ctx)),
      outbound_(service::FromContext<adapter::OutboundManager>(ctx)),
      connection_(service::FromContext<adapter::ConnectionManager>(ctx)) {}

Error Router::Initialize(const std::vector<option::Rule>& rules, const std::vector<option::RuleSet>& rule_sets) {
  rules_.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    auto rule = rule_factory_(ctx_, logger_, rules[i], false);
    if (!rule) return Wrap(fmt::format("parse rule[{}]", i), rule.error());
    rules_.push_back(std::move(*rule));
  }
  if (!rules.empty() && built_without_rule_engine_)
    logger_->Warn("route rules are not available in this build: ", rules.size(),
                  " rules match nothing and every connection takes the default outbound");
  std::set<std::string> tags;
  for (const auto& rule_set : rule_sets)
    if (!tags.insert(rule_set.tag).second) return Error::New("duplicate rule-set tag: " + rule_set.tag);
  if (!rule_sets.empty())
    logger_->Warn("rule sets are not available in this build: ", rule_sets.size(), " rule sets are not loaded");
  return {};
}

Error Router::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  if (stage != adapter::StartStage::kPostStart) return {};
  for (size_t i = 0; i < rules_.size(); ++i)
    if (Error err = rules_[i]->Start()) return Wrap(fmt::format("initialize rule[{}]", i), err);
  return {};
}

Error Router::Close() {
  std::vector<Error> errors;
  for (size_t i = 0; i < rules_.size(); ++i)
    if (Error err = rules_[i]->Close()) errors.push_back(Wrap(fmt::format("close rule[{}]", i), err));
  return Join(std::move(errors));
}

void Router::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  trackers_.push_back(std::move(tracker));
}

std::vector<adapter::RulePtr> Router::Rules() const { return rules_; }

void Router::ResetNetwork() {
  if (auto connections = service::FromContext<adapter::ConnectionManager>(ctx_)) connections->CloseAll();
}

std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::RouteOptions&, const option::DNSOptions&, RuleFactory rule_factory) {
  return std::make_shared<Router>(ctx, log_factory.NewLogger("router"), std::move(rule_factory));
}

}  // namespace quorlane::route
