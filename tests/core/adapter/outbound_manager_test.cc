/*
 * Checks the outbound manager: start order by dependencies, the choice of the default outbound,
 * and creation, replacement and removal after start. Endpoints take part as dependents and as
 * possible defaults, and are started by this manager. Test components write their steps into a
 * journal, which the tests compare along with error texts and the manager's tables.
 */
#include "core/adapter/outbound/manager.h"

#include <gtest/gtest.h>

#include "core/adapter/endpoint/manager.h"
#include "tests/core/adapter/test_components.h"

namespace quorlane::adapter {
namespace {

using quorlane::testing::CaptureLogger;
using quorlane::testing::TestOutbound;
using quorlane::testing::TestRegistries;
using Events = std::vector<std::string>;

class OutboundManagerTest : public ::testing::Test {
 protected:
  // Has to run before the managers are used. A test may call it again for fresh, empty managers,
  // but the journal and logger carry over, so old events stay until cleared.
  void Make(std::string default_tag = "") {
    endpoints_ = std::make_shared<endpoint::Manager>(logger_, r_.endpoint);
    manager_ = std::make_shared<outbound::Manager>(logger_, r_.outbound, endpoints_, std::move(default_tag));
    // The fallback maker, run in stage start when there is neither a created outbound nor a
    // default tag.
    manager_->Initialize([this]() -> Result<OutboundPtr> {
      return OutboundPtr(std::make_shared<TestOutbound>(r_.journal, "direct", std::vector<std::string>{}, "direct"));
    });
  }
  Error Add(const std::string& tag, std::vector<std::string> deps = {}, const std::string& type = "test") {
    return manager_->Create(Context(), nullptr, logger_, tag, type, TestRegistries::Deps(std::move(deps)));
  }
  Error StartUpTo(StartStage last) {
    for (StartStage stage : kAllStages) {
      if (Error err = manager_->Start(stage)) return err;
      if (stage == last) break;
    }
    return {};
  }
  // The outbounds started in stage "start", in order.
  Events Started() {
    Events out;
    // The prefix "start outbound " is 15 characters long, so substr(15) leaves the tag. Endpoint
    // events and other stages, such as "post-start outbound a", do not begin with it.
    for (auto& e : r_.journal->Events())
      if (e.rfind("start outbound ", 0) == 0) out.push_back(e.substr(15));
    return out;
  }

  TestRegistries r_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<endpoint::Manager> endpoints_;
  std::shared_ptr<outbound::Manager> manager_;
};

TEST_F(OutboundManagerTest, DependencyOrderAndItsErrors) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> outbounds;
    Events order;
    std::string error;
  };
  // In the first two cases dependents are created before what they need: g needs s and s needs a,
  // so creation order g, s, a becomes start order a, s, g. The others fail in stage start, with
  // the whole loop or the missing tag named in the error.
  const Case cases[] = {
      {{{"s", {"a", "b"}}, {"a", {}}, {"b", {}}}, {"a", "b", "s"}, ""},
      {{{"g", {"s"}}, {"s", {"a"}}, {"a", {}}}, {"a", "s", "g"}, ""},
      {{{"a", {"b"}}, {"b", {"a"}}}, {}, "circular outbound dependency: a -> b -> a"},
      {{{"a", {"a"}}}, {}, "circular outbound dependency: a -> a"},
      {{{"a", {"b"}}, {"b", {"c"}}}, {}, "dependency[c] not found for outbound[b]"},
  };
  for (const auto& c : cases) {
    r_.journal->events.clear();
    Make();
    for (auto& [tag, deps] : c.outbounds) ASSERT_FALSE(Add(tag, deps));
    ASSERT_FALSE(manager_->Start(StartStage::kInitialize));
    Error err = manager_->Start(StartStage::kStart);
    EXPECT_EQ(err.Text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(Started(), c.order);
    }
  }
}

TEST_F(OutboundManagerTest, EndpointsStartWithOutboundsAndAStartFailureIsLabelled) {
  Make();
  ASSERT_FALSE(endpoints_->Create(Context(), nullptr, logger_, "wg", "testep", TestRegistries::Deps({"a"})));
  ASSERT_FALSE(Add("a"));
  r_.journal->fail.insert("start endpoint wg");
  // Succeeds although starting wg is set to fail, which proves that the endpoint manager does not
  // start it in this stage.
  ASSERT_FALSE(endpoints_->Start(StartStage::kStart));  // endpoints wait for the outbound manager
  ASSERT_FALSE(manager_->Start(StartStage::kInitialize));
  // wg depends on a, so a has started by the time wg fails. The label says outbound even for an
  // endpoint, with the endpoint's own type testep.
  EXPECT_EQ(manager_->Start(StartStage::kStart).Text(), "start outbound/testep[wg]: start endpoint wg failed");
  EXPECT_EQ(Started(), Events{"a"});
}

TEST_F(OutboundManagerTest, DefaultOutbound) {
  // No outbound and no "final": the fallback is made, is the default and starts.
  Make();
  ASSERT_EQ(manager_->Default(), nullptr);
  ASSERT_FALSE(StartUpTo(StartStage::kStart));
  ASSERT_NE(manager_->Default(), nullptr);
  EXPECT_EQ(manager_->Default()->Tag(), "direct");
  EXPECT_EQ(Started(), Events{"direct"});

  // Without "final" the first created outbound is the default.
  Make();
  ASSERT_FALSE(Add("a"));
  ASSERT_FALSE(Add("b"));
  EXPECT_EQ(manager_->Default()->Tag(), "a");

  // "final" names the default, also when it comes later.
  Make("b");
  ASSERT_FALSE(Add("a"));
  // The named default is not there yet, and a does not step in for it.
  EXPECT_EQ(manager_->Default(), nullptr);
  ASSERT_FALSE(Add("b"));
  EXPECT_EQ(manager_->Default()->Tag(), "b");

  // "final" naming an endpoint.
  Make("wg");
  ASSERT_FALSE(endpoints_->Create(Context(), nullptr, logger_, "wg", "testep", TestRegistries::Deps({})));
  ASSERT_FALSE(StartUpTo(StartStage::kStart));
  EXPECT_EQ(manager_->Default()->Tag(), "wg");

  // "final" naming nothing.
  Make("x");
  ASSERT_FALSE(Add("a"));
  ASSERT_FALSE(manager_->Start(StartStage::kInitialize));
  // A missing default becomes an error in stage start; creating a and running initialize both
  // succeed before it.
  EXPECT_EQ(manager_->Start(StartStage::kStart).Text(), "default outbound not found: x");
}

TEST_F(OutboundManagerTest, FallbackFailureIsWrapped) {
  Make();
  // Replaces the maker set by Make; its failure appears when stage start needs the fallback, not
  // in initialize.
  manager_->Initialize([]() -> Result<OutboundPtr> { return Error::New("no dialer"); });
  ASSERT_FALSE(manager_->Start(StartStage::kInitialize));
  EXPECT_EQ(manager_->Start(StartStage::kStart).Text(), "create direct outbound for fallback: no dialer");
}

TEST_F(OutboundManagerTest, CreateAndRemoveKeepTablesAndDefault) {
  Make();
  ASSERT_EQ(Add("").Text(), "invalid argument");
  ASSERT_EQ(Add("x", {}, "nope").Text(), "outbound type not found: nope");
  ASSERT_FALSE(Add("a"));
  ASSERT_FALSE(Add("b"));
  // The group needs both members, which blocks removing a until the group itself is removed.
  ASSERT_FALSE(Add("group", {"a", "b"}));
  ASSERT_FALSE(StartUpTo(StartStage::kFinishStart));

  // A member of a group cannot go; nothing changes.
  EXPECT_EQ(manager_->Remove("a").Text(), "outbound[a] is depended by group");
  EXPECT_NE(manager_->Outbound("a"), nullptr);
  EXPECT_EQ(manager_->Remove("zz").Text(), "invalid argument");

  // Removing the default hands the role to the first remaining outbound.
  ASSERT_FALSE(manager_->Remove("group"));
  // a was the default as the first one created; with the group gone as well, b is the first left.
  ASSERT_FALSE(manager_->Remove("a"));
  EXPECT_EQ(manager_->Default()->Tag(), "b");
  EXPECT_EQ(logger_->Lines().back().text, "updated default outbound to b");
  auto events = r_.journal->Events();
  EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{"close outbound group", "close outbound a"}));

  // Replacing closes the old one first and puts the new one last; a
  // replaced default is replaced as the default too.
  ASSERT_FALSE(Add("c"));
  ASSERT_FALSE(Add("b"));
  std::vector<std::string> tags;
  for (auto& o : manager_->Outbounds()) tags.push_back(o->Tag());
  // From b, c the old b is dropped and the new one appended, giving c, b.
  EXPECT_EQ(tags, (Events{"c", "b"}));
  // Compares the objects, not the tags, so a default still pointing at the closed b would be
  // noticed.
  EXPECT_EQ(manager_->Default(), manager_->Outbound("b"));
  events = r_.journal->Events();
  EXPECT_EQ(Events(events.end() - 5, events.end()),
            (Events{"initialize outbound b", "start outbound b", "post-start outbound b", "finish-start outbound b",
                    "close outbound b"}))
      << "the new b starts through all stages, then the old b closes";
}

TEST_F(OutboundManagerTest, LateItemThatFailsToStartIsClosedAndNotKept) {
  Make();
  ASSERT_FALSE(StartUpTo(StartStage::kPostStart));
  r_.journal->fail.insert("post-start outbound late");
  EXPECT_EQ(Add("late").Text(), "post-start outbound/test[late]: post-start outbound late failed");
  EXPECT_EQ(manager_->Outbound("late"), nullptr);
  EXPECT_EQ(r_.journal->Events().back(), "close outbound late");
}

TEST_F(OutboundManagerTest, StagesRunOnceAndCloseJoinsFailures) {
  Make();
  EXPECT_FALSE(manager_->Close()) << "a manager that never started closes nothing";
  ASSERT_FALSE(Add("a"));
  ASSERT_FALSE(Add("b"));
  ASSERT_FALSE(StartUpTo(StartStage::kStart));
  // EXPECT_DEATH runs its statement in a child process, so the manager here stays started for the
  // Close below.
  EXPECT_DEATH((void)manager_->Start(StartStage::kInitialize), "already started");
  // Both closes fail, and the joined text shows that b is still closed after a has failed.
  r_.journal->fail = {"close outbound a", "close outbound b"};
  EXPECT_EQ(manager_->Close().Text(),
            "(close outbound/test[a]: close outbound a failed | close outbound/test[b]: close outbound b failed)");
  // The fail set is unchanged, so success here means that nothing is closed a second time.
  EXPECT_FALSE(manager_->Close());
}

}  // namespace
}  // namespace quorlane::adapter
