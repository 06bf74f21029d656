// The router's life: rule sets started five at a time with the first
// failure stopping the rest, process lookup set up only when some rule or
// rule set needs it, and a close that runs every step.
#include <condition_variable>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/common/service/registry.h"
#include "core/route/router.h"
#include "tests/core/adapter/test_components.h"
#include "tests/core/route/rule/rule_test_util.h"

namespace quorlane::route {
namespace {

using rule::testing::DecodeAs;

struct StartLog {
  std::mutex mu;
  std::condition_variable changed;
  int running = 0, most = 0;
  bool with_failure = false;  // one set fails: the others wait for it
  bool cancelled = false;  // the router has taken in the failure
  std::vector<std::string> started;
};

class SlowRuleSet final : public adapter::RuleSet {
 public:
  SlowRuleSet(std::string name, StartLog& log, bool fail, bool process = false)
      : name_(std::move(name)), log_(log), fail_(fail) {
    metadata_.contains_process_rule = process;
  }
  std::string Name() const override { return name_; }
  Error StartContext(const Context& ctx, adapter::HTTPStartContext*) override {
    // The router cancels the start's context once it has recorded a
    // failure; the sets that succeed return only after that.
    auto cancelled = ctx.OnDone([this] {
      std::lock_guard lock(log_.mu);
      log_.cancelled = true;
      log_.changed.notify_all();
    });
    std::unique_lock lock(log_.mu);
    log_.started.push_back(name_);
    log_.most = std::max(log_.most, ++log_.running);
    log_.changed.notify_all();
    // The failing set fails once five run; the others run until the router
    // has taken in its failure, so how many began does not depend on
    // thread timing.
    if (fail_) {
      log_.changed.wait_for(lock, std::chrono::seconds(5), [&] { return log_.started.size() >= 5; });
    } else if (log_.with_failure) {
      log_.changed.wait_for(lock, std::chrono::seconds(5), [&] { return log_.cancelled; });
    }
    --log_.running;
    return fail_ ? Error::New("boom") : Error();
  }
  Error PostStart() override { return {}; }
  void Cleanup() override {}
  Error Close() override {
    ++closed;
    return {};
  }
  adapter::RuleSetMetadata Metadata() const override { return metadata_; }
  void IncRef() override {}
  void DecRef() override {}
  adapter::RuleMatchStateSet MatchStates(const adapter::InboundContext&, const adapter::RuleWalk&,
                                         adapter::RuleMatchState) const override {
    return {};
  }
  std::vector<std::shared_ptr<const network::IPRangeSet>> ExtractIPSet() const override { return {}; }
  adapter::RuleSetCallbackHandle RegisterCallback(adapter::RuleSetUpdateCallback) override { return 0; }
  void UnregisterCallback(adapter::RuleSetCallbackHandle) override {}
  std::string String() const override { return ""; }
  int closed = 0;

 private:
  std::string name_;
  StartLog& log_;
  bool fail_;
  adapter::RuleSetMetadata metadata_;
};

std::vector<option::RuleSet> Sets(int n) {
  std::vector<option::RuleSet> out(n);
  for (int i = 0; i < n; ++i) out[i].tag = "set" + std::to_string(i);
  return out;
}

TEST(RouterLifecycle, RuleSetsStartFiveAtATimeAndAFailureStopsTheRest) {
  StartLog log;
  log.with_failure = true;
  auto router = std::make_shared<Router>(service::ContextWithRegistry(Context::Background()),
                                         std::make_shared<quorlane::testing::CaptureLogger>(), rule::NewRule);
  router->SetRuleSetFactory([&](const Context&, log::ContextLoggerPtr, const option::RuleSet& o) {
    return Result<adapter::RuleSetPtr>(std::make_shared<SlowRuleSet>(o.tag, log, o.tag == "set1"));
  });
  ASSERT_FALSE(router->Initialize({}, Sets(7)));
  Error err = router->Start(adapter::StartStage::kStart);
  EXPECT_EQ(err.Text(), "initialize rule-set[1]: boom");
  EXPECT_LE(log.most, 5);
  // The failure came while the first five ran: the last two never began.
  EXPECT_EQ(log.started.size(), 5u);
  EXPECT_FALSE(router->Close());
  EXPECT_EQ(router->Initialize({}, {Sets(1)[0], Sets(1)[0]}).Text(), "duplicate rule-set tag: set0");
}

class FailingCloseSearcher final : public process::Searcher {
 public:
  Result<process::OwnerPtr> FindProcessInfo(const Context&, std::string_view, const network::Socksaddr&,
                                            const network::Socksaddr&) override {
    return Error::New("unused");
  }
  Error Close() override { return Error::New("searcher close"); }
};

TEST(RouterLifecycle, ProcessLookupOnlyWhenSomethingNeedsIt) {
  const Context options_ctx = option::testing::SectionContext();
  auto route_with = [&](const char* rule) {
    option::RouteOptions route;
    route.rules.push_back(*DecodeAs<option::Rule>(options_ctx, rule));
    return route;
  };
  struct Case {
    const char* name;
    option::RouteOptions route;
    bool set_needs_process;
    bool want;
  } cases[] = {
      {"nothing", route_with(R"({"domain":"a"})"), false, false},
      {"process in logical",
       route_with(R"({"type":"logical","mode":"and","rules":[{"process_name":"curl"}],"outbound":"x"})"), false, true},
      {"find_process alone",
       [] {
         option::RouteOptions r;
         r.find_process = true;
         return r;
       }(),
       false, true},
      {"rule set with a process rule", {}, true, true},
  };
  for (auto& c : cases) {
    StartLog log;
    int searchers = 0;
    auto router = std::make_shared<Router>(service::ContextWithRegistry(Context::Background()),
                                           std::make_shared<quorlane::testing::CaptureLogger>(), rule::NewRule);
    router->ScanOptions(c.route, {});
    router->SetRuleSetFactory([&](const Context&, log::ContextLoggerPtr, const option::RuleSet& o) {
      return Result<adapter::RuleSetPtr>(std::make_shared<SlowRuleSet>(o.tag, log, false, c.set_needs_process));
    });
    router->SetSearcherFactory([&](log::ContextLoggerPtr) {
      ++searchers;
      return Result<std::shared_ptr<process::Searcher>>(std::make_shared<FailingCloseSearcher>());
    });
    ASSERT_FALSE(router->Initialize({}, c.set_needs_process ? Sets(1) : std::vector<option::RuleSet>{})) << c.name;
    ASSERT_FALSE(router->Start(adapter::StartStage::kStart)) << c.name;
    EXPECT_EQ(router->NeedFindProcess(), c.want) << c.name;
    EXPECT_EQ(searchers, c.want ? 1 : 0) << c.name;
    // The searcher's close failure is reported; without one there is none.
    EXPECT_EQ(bool(router->Close()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::route
