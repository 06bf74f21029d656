/*
 * Drives the inbound, endpoint and service managers with test components that write their stages
 * and closes into a shared journal. An entry in the journal's fail set makes the matching step
 * fail, so the tests can check order, error labels and what a manager keeps afterwards.
 */
#include <gtest/gtest.h>

#include "core/adapter/endpoint/manager.h"
#include "core/adapter/inbound/manager.h"
#include "core/adapter/service/manager.h"
#include "tests/core/adapter/test_components.h"

namespace quorlane::adapter {
namespace {

using quorlane::testing::CaptureLogger;
using quorlane::testing::TestRegistries;
using Events = std::vector<std::string>;

class ManagersTest : public ::testing::Test {
 protected:
  Error AddInbound(const std::string& tag) {
    return inbounds_->Create(Context(), nullptr, logger_, tag, "test", TestRegistries::Deps({}));
  }
  TestRegistries r_;
  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  // Members are built in declaration order, so endpoints_ has to stand before inbounds_, which
  // takes it in its constructor; r_ and logger_ come before the three managers for the same
  // reason.
  std::shared_ptr<endpoint::Manager> endpoints_ = std::make_shared<endpoint::Manager>(logger_, r_.endpoint);
  std::shared_ptr<inbound::Manager> inbounds_ = std::make_shared<inbound::Manager>(logger_, r_.inbound, endpoints_);
  std::shared_ptr<service::Manager> services_ = std::make_shared<service::Manager>(logger_, r_.service);
};

TEST_F(ManagersTest, InboundLookupFallsBackToEndpoints) {
  ASSERT_FALSE(AddInbound("in"));
  ASSERT_FALSE(endpoints_->Create(Context(), nullptr, logger_, "wg", "testep", TestRegistries::Deps({})));
  EXPECT_EQ(inbounds_->Get("in")->Tag(), "in");
  // The inbound manager has no wg of its own and finds it through endpoints_, yet Inbounds() lists
  // only its own items, hence the size of 1 below.
  ASSERT_NE(inbounds_->Get("wg"), nullptr);
  EXPECT_EQ(inbounds_->Get("wg")->Type(), "testep");
  EXPECT_EQ(inbounds_->Get("none"), nullptr);
  EXPECT_EQ(inbounds_->Inbounds().size(), 1u);
}

TEST_F(ManagersTest, StagesLabelsAndLateItems) {
  ASSERT_FALSE(AddInbound("a"));
  ASSERT_FALSE(services_->Create(Context(), logger_, "s", "test", TestRegistries::Deps({})));
  ASSERT_FALSE(endpoints_->Create(Context(), nullptr, logger_, "wg", "testep", TestRegistries::Deps({})));
  r_.journal->fail.insert("post-start inbound a");
  ASSERT_FALSE(inbounds_->Start(StartStage::kInitialize));
  ASSERT_FALSE(inbounds_->Start(StartStage::kStart));
  // The label before the colon is the manager's: stage, kind, type and tag. The text after it is
  // the component's own error.
  EXPECT_EQ(inbounds_->Start(StartStage::kPostStart).Text(), "post-start inbound/test[a]: post-start inbound a failed");
  ASSERT_FALSE(services_->Start(StartStage::kInitialize));
  ASSERT_FALSE(endpoints_->Start(StartStage::kInitialize));
  ASSERT_FALSE(endpoints_->Start(StartStage::kStart));
  EXPECT_EQ(r_.journal->Events(), (Events{"initialize inbound a", "start inbound a", "post-start inbound a",
                                          "initialize service s", "initialize endpoint wg"}))
      << "endpoints skip stage start";

  // An item created after start runs through every stage at once.
  r_.journal->events.clear();
  // The manager was last asked for post-start, but the late item also runs finish-start before
  // Create returns.
  ASSERT_FALSE(AddInbound("late"));
  EXPECT_EQ(r_.journal->Events(), (Events{"initialize inbound late", "start inbound late", "post-start inbound late",
                                          "finish-start inbound late"}));
  // One that fails there is closed and not kept.
  r_.journal->events.clear();
  r_.journal->fail.insert("start inbound bad");
  EXPECT_EQ(AddInbound("bad").Text(), "start inbound/test[bad]: start inbound bad failed");
  // Stages after the failed one are not run; the close follows directly, and the error returned is
  // that of the stage.
  EXPECT_EQ(r_.journal->Events(), (Events{"initialize inbound bad", "start inbound bad", "close inbound bad"}));
  EXPECT_EQ(inbounds_->Get("bad"), nullptr);
}

TEST_F(ManagersTest, ReplaceRemoveAndClose) {
  ASSERT_FALSE(AddInbound("a"));
  ASSERT_FALSE(AddInbound("b"));
  ASSERT_FALSE(inbounds_->Start(StartStage::kInitialize));

  // Replacing a started item whose close fails keeps the old one.
  r_.journal->fail.insert("close inbound a");
  EXPECT_EQ(AddInbound("a").Text(), "close inbound/test[a]: close inbound a failed");
  r_.journal->fail.clear();
  // With the fail entry gone the replacement succeeds, and the new a goes to the end: a, b becomes
  // b, a.
  ASSERT_FALSE(AddInbound("a"));
  std::vector<std::string> tags;
  for (auto& i : inbounds_->Inbounds()) tags.push_back(i->Tag());
  EXPECT_EQ(tags, (Events{"b", "a"}));

  EXPECT_EQ(inbounds_->Remove("zz").Text(), "invalid argument");
  r_.journal->events.clear();
  ASSERT_FALSE(inbounds_->Remove("b"));
  EXPECT_EQ(r_.journal->Events(), Events{"close inbound b"});

  r_.journal->fail.insert("close inbound a");
  EXPECT_EQ(inbounds_->Close().Text(), "close inbound/test[a]: close inbound a failed");
  // The fail entry is still in place, so closing a once more would report an error again; success
  // means the failed close already counted.
  EXPECT_FALSE(inbounds_->Close()) << "a second close does nothing";
  EXPECT_FALSE(services_->Close()) << "never started";
}

TEST_F(ManagersTest, SlowCloseWarnsAfterFiveSeconds) {
  auto clock = std::make_shared<taskmonitor::ManualClock>();
  taskmonitor::ScopedClock scoped(clock);
  r_.journal->clock = clock;
  // Six seconds on the manual clock exceed the five-second limit, so the warning is logged and the
  // completion line gives 6.00s.
  r_.journal->slow["close service s"] = std::chrono::seconds(6);
  ASSERT_FALSE(services_->Create(Context(), logger_, "s", "test", TestRegistries::Deps({})));
  ASSERT_FALSE(services_->Start(StartStage::kInitialize));
  ASSERT_FALSE(services_->Close());
  EXPECT_EQ(logger_->Texts(), (Events{"close service/test[s]...", "close service/test[s] take too much time to finish!",
                                      "close service/test[s] completed (6.00s)"}));
}

}  // namespace
}  // namespace quorlane::adapter
