// A router set up without the rule engine, and rule-set tags it refuses.
#include <gtest/gtest.h>

#include "core/common/service/registry.h"
#include "core/route/router.h"
#include "tests/core/adapter/test_components.h"

namespace quorlane::route {
namespace {

// Without the rule engine configured rules keep their place, match
// nothing (so the default outbound takes every connection), and say so.
TEST(RouterInitializeTest, RulesWithoutTheEngineMatchNothing) {
  auto logger = std::make_shared<quorlane::testing::CaptureLogger>();
  auto router = std::make_shared<Router>(service::ContextWithRegistry(Context::Background()), logger);
  std::vector<option::Rule> rules(2);
  rules[1].default_options.action = "reject";
  ASSERT_FALSE(router->Initialize(rules, {}));
  ASSERT_EQ(router->Rules().size(), 2u);
  adapter::InboundContext md;
  EXPECT_FALSE(router->Rules()[1]->Match(md));
  EXPECT_EQ(router->Rules()[1]->Action()->Type(), "reject");
  EXPECT_EQ(logger->Texts().back(),
            "route rules are not available in this build: 2 rules match nothing and every connection takes the "
            "default outbound");
  std::vector<option::RuleSet> sets(2);
  sets[0].tag = sets[1].tag = "geo";
  EXPECT_EQ(router->Initialize({}, sets).Text(), "duplicate rule-set tag: geo");
}

}  // namespace
}  // namespace quorlane::route
