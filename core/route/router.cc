/*
 * Builds the route rules and rule sets from their options, brings them up stage by stage and
 * closes them again. ScanOptions and Initialize fill the flag and the lists that Start works
 * through, so they come first. Rule sets start in kStart, because their metadata can still switch
 * on the process lookup that the same stage sets up; rules start in kPostStart, once the sets have
 * started. Without a rule factory the list holds placeholders that match nothing.
 */
#include "core/route/router.h"

#include <malloc.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "core/common/network/io_pool.h"
#include "core/common/service/registry.h"
#include "core/common/taskmonitor/monitor.h"
#include "core/route/rule/rule_action.h"
#include "core/route/rule_scan.h"

namespace quorlane::route {

namespace {

// A configured rule of a core without the rule engine: it keeps its place
// in the rule list and matches nothing.
class UnmatchedRule final : public adapter::Rule {
 public:
  // A null action leaves the default route action in place, so Action() never returns null.
  explicit UnmatchedRule(adapter::RuleActionPtr action) {
    if (action) action_ = std::move(action);
  }
  bool Match(const adapter::InboundContext&, adapter::RuleWalk&) const override { return false; }
  std::string Type() const override { return "default"; }
  adapter::RuleActionPtr Action() const override { return action_; }
  std::string String() const override { return ""; }
  Error Start() override { return {}; }
  Error Close() override { return {}; }

 private:
  adapter::RuleActionPtr action_ = std::make_shared<adapter::RuleActionRoute>();
};

constexpr size_t kRuleSetStartConcurrency = 5;
using taskmonitor::kCloseStepWarning;
using taskmonitor::kStartStepWarning;

template <class D>
bool IsProcessRule(const D& r) {
  return !r.process_name.empty() || !r.process_path.empty() || !r.process_path_regex.empty() ||
         !r.package_name.empty() || !r.user.empty() || !r.user_id.empty();
}

using taskmonitor::Monitored;

}  // namespace

Result<adapter::RulePtr> NewRule(const Context& ctx, log::ContextLoggerPtr logger, const option::Rule& rule, bool) {
  const option::RuleAction& options = rule.type == option::kRuleTypeLogical
                                          ? static_cast<const option::RuleAction&>(rule.logical_options)
                                          : static_cast<const option::RuleAction&>(rule.default_options);
  auto action = rule::NewRuleAction(ctx, std::move(logger), options);
  // An action that failed to build is passed on as null, and the rule then reports a plain route
  // action.
  return adapter::RulePtr(std::make_shared<UnmatchedRule>(action ? *action : nullptr));
}

// The flag is set from the parameter before the next initializer moves it. Members initialize in
// declaration order, so built_without_rule_engine_ must stay declared ahead of rule_factory_, or
// it would test a moved-from function.
Router::Router(const Context& ctx, log::ContextLoggerPtr logger, RuleFactory rule_factory)
    : ctx_(ctx),
      logger_(std::move(logger)),
      built_without_rule_engine_(!rule_factory),
      rule_factory_(rule_factory ? std::move(rule_factory) : RuleFactory(NewRule)),
      inbound_(service::FromContext<adapter::InboundManager>(ctx)),
      outbound_(service::FromContext<adapter::OutboundManager>(ctx)),
      connection_(service::FromContext<adapter::ConnectionManager>(ctx)),
      dns_(service::FromContext<adapter::DNSRouter>(ctx)),
      dns_transport_(service::FromContext<adapter::DNSTransportManager>(ctx)),
      network_(service::FromContext<adapter::NetworkManager>(ctx)) {}

// Assigns the flag instead of adding to it, so a call after Start would drop what the rule sets
// asked for.
void Router::ScanOptions(const option::RouteOptions& route, const option::DNSOptions& dns) {
  need_find_process_ = route.find_process || HasRule(route.rules, [](const auto& r) { return IsProcessRule(r); }) ||
                       HasRule(dns.rules, [](const auto& r) { return IsProcessRule(r); });
}

// The first failure returns with its zero-based index: a bad third rule gives "parse rule[2]".
// What was built before it stays in the lists.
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
  // The tags are checked before a set is built, and even without a rule set factory, so a repeated
  // tag is an error in either case.
  std::set<std::string> tags;
  for (const auto& rule_set : rule_sets)
    if (!tags.insert(rule_set.tag).second) return Error::New("duplicate rule-set tag: " + rule_set.tag);
  if (!rule_set_factory_) {
    if (!rule_sets.empty())
      logger_->Warn("rule sets are not available in this build: ", rule_sets.size(), " rule sets are not loaded");
    return {};
  }
  for (size_t j = 0; j < rule_sets.size(); ++j) {
    auto set = rule_set_factory_(ctx_, logger_, rule_sets[j]);
    if (!set) return Wrap(fmt::format("parse rule-set[{}]", j), set.error());
    // List and map share one object: the list keeps configuration order for starting and closing,
    // the map answers RuleSet() by tag.
    rule_sets_.push_back(*set);
    rule_set_map_[rule_sets[j].tag] = *set;
  }
  return {};
}

// Starts the rule sets, at most five at a time; the first failure keeps
// the sets that have not begun from starting.
Error Router::StartRuleSets() {
  adapter::HTTPStartContext start_context(ctx_);
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
  std::vector<Error> errors;
  std::vector<std::thread> workers;
  // Named members, not a structured binding: clang cannot capture those.
  auto group = ctx_.WithCancel();
  const Context group_ctx = group.first;
  const auto cancel = group.second;
  for (size_t j = 0; j < rule_sets_.size(); ++j) {
    std::unique_lock lock(mu);
    // With seven sets, five can start at once; the sixth waits here until running drops from 5 to
    // 4.
    cv.wait(lock, [&] { return running < kRuleSetStartConcurrency; });
    // Checked after the wait: a failing worker records its error and frees its slot under one
    // lock, so the wake-up that lets the loop go on also shows the error.
    if (!errors.empty()) break;
    ++running;
    // The index is captured by value because the loop moves on; most other state is used by
    // reference and lives until the joins below. The lock is still held, so a quick worker cannot
    // update running before this iteration ends.
    workers.emplace_back([&, j, group_ctx = group_ctx] {
      Error err = rule_sets_[j]->StartContext(group_ctx, &start_context);
      std::lock_guard guard(mu);
      if (err) {
        errors.push_back(Wrap(fmt::format("initialize rule-set[{}]", j), err));
        cancel();
      }
      --running;
      cv.notify_all();
    });
  }
  // Joined after a failure too: the threads use locals of this function, and errors can be read
  // without the lock once they have ended.
  for (auto& worker : workers) worker.join();
  start_context.Close();
  return Join(std::move(errors));
}

Error Router::Start(adapter::StartStage stage) {
  adapter::StageName(stage);
  switch (stage) {
    case adapter::StartStage::kInitialize:
      return {};
    case adapter::StartStage::kStart: {
      if (!rule_sets_.empty()) {
        if (Error err = Monitored(*logger_, kStartStepWarning, "initialize rule-set", [&] { return StartRuleSets(); }))
          return err;
      }
      // Metadata is read only after the sets have started, and it can turn the lookup on but not
      // off.
      for (const auto& set : rule_sets_)
        if (set->Metadata().contains_process_rule) need_find_process_ = true;
      if (auto network = network_.lock()) network->Initialize(rule_sets_);
      if (need_find_process_) {
        // A factory that was set takes precedence over the built-in searcher. A failure is only a
        // warning: searcher_ stays null, no cache is made, and the start goes on.
        Result<std::shared_ptr<process::Searcher>> searcher =
            searcher_factory_ ? searcher_factory_(logger_) : process::NewSearcher();
        if (!searcher)
          logger_->Warn("create process searcher: ", searcher.error());
        else
          searcher_ = *searcher;
      }
      if (searcher_) process_cache_ = std::make_unique<ProcessCache>(searcher_);
      return {};
    }
    case adapter::StartStage::kPostStart:
      for (size_t i = 0; i < rules_.size(); ++i)
        if (Error err = Monitored(*logger_, kStartStepWarning, fmt::format("initialize rule[{}]", i),
                                  [&] { return rules_[i]->Start(); }))
          return Wrap(fmt::format("initialize rule[{}]", i), err);
      for (const auto& set : rule_sets_) {
        const std::string name = fmt::format("post start rule_set[{}]", set->Name());
        if (Error err = Monitored(*logger_, kStartStepWarning, name, [&] { return set->PostStart(); }))
          return Wrap(name, err);
      }
      return {};
    case adapter::StartStage::kFinishStart:
      // Cleanup runs before malloc_trim so that heap memory it frees can go back to the system in
      // the same step.
      for (const auto& set : rule_sets_) set->Cleanup();
      malloc_trim(0);
      return {};
  }
  return {};
}

// A failure does not stop the closing: errors are collected under the name of their step and
// returned joined. Rules close before the rule sets, the reverse of their start order.
Error Router::Close() {
  std::vector<Error> errors;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const std::string name = fmt::format("close rule[{}]", i);
    if (Error err = Monitored(*logger_, kCloseStepWarning, name, [&] { return rules_[i]->Close(); }))
      errors.push_back(Wrap(name, err));
  }
  for (size_t j = 0; j < rule_sets_.size(); ++j) {
    const std::string name = fmt::format("close rule-set[{}]", j);
    if (Error err = Monitored(*logger_, kCloseStepWarning, name, [&] { return rule_sets_[j]->Close(); }))
      errors.push_back(Wrap(name, err));
  }
  if (searcher_)
    if (Error err =
            Monitored(*logger_, kCloseStepWarning, "close process searcher", [&] { return searcher_->Close(); }))
      errors.push_back(Wrap("close process searcher", err));
  return Join(std::move(errors));
}

void Router::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  trackers_.push_back(std::move(tracker));
}

std::vector<adapter::RulePtr> Router::Rules() const { return rules_; }

adapter::RuleSetPtr Router::RuleSet(const std::string& tag) const {
  auto it = rule_set_map_.find(tag);
  return it == rule_set_map_.end() ? nullptr : it->second;
}

// While the network manager is alive the reset is left to it; otherwise the connections are closed
// directly. The DNS router, if registered, is reset in both cases.
void Router::ResetNetwork() {
  if (auto network = network_.lock())
    network->ResetNetwork();
  else if (auto connections = service::FromContext<adapter::ConnectionManager>(ctx_))
    connections->CloseAll();
  if (auto dns = service::FromContext<adapter::DNSRouter>(ctx_)) dns->ResetNetwork();
}

std::shared_ptr<Router> NewRouter(const Context& ctx, log::ObservableFactory& log_factory,
                                  const option::RouteOptions& route, const option::DNSOptions& dns,
                                  RuleFactory rule_factory) {
  auto router = std::make_shared<Router>(ctx, log_factory.NewLogger("router"), std::move(rule_factory));
  router->ScanOptions(route, dns);
  return router;
}

}  // namespace quorlane::route
