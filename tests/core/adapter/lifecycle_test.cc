/*
 * Checks the names of the start stages and the helpers that run one stage over a list of
 * components, stopping at the first error.
 */
#include "core/adapter/lifecycle.h"

#include <gtest/gtest.h>

#include "tests/core/adapter/test_components.h"

namespace quorlane::adapter {
namespace {

using quorlane::testing::CaptureLogger;

TEST(StartStage, Names) {
  EXPECT_EQ(StageName(StartStage::kInitialize), "initialize");
  EXPECT_EQ(StageName(StartStage::kStart), "start");
  EXPECT_EQ(StageName(StartStage::kPostStart), "post-start");
  EXPECT_EQ(StageName(StartStage::kFinishStart), "finish-start");
  // The value 4 belongs to no stage, and an unknown stage ends the process rather than getting a
  // name.
  EXPECT_DEATH(StageName(static_cast<StartStage>(4)), "unknown stage");
}

struct Named : Lifecycle {
  Error err;
  int starts = 0;
  // The comma counts the call before the stored error, empty by default, is returned.
  Error Start(StartStage) override { return ++starts, err; }
  Error Close() override { return {}; }
};
TEST(StageRunners, FirstErrorEndsTheStage) {
  CaptureLogger logger;
  auto ok = std::make_shared<Named>();
  auto bad = std::make_shared<Named>();
  bad->err = Error::New("boom");
  auto later = std::make_shared<Named>();
  Error err = Start(logger, StartStage::kStart, {{"router", ok}, {"router", bad}, {"router", later}});
  EXPECT_EQ(err.Text(), "boom");  // unwrapped
  EXPECT_EQ(later->starts, 0);

  struct Service : Lifecycle {
    Error Start(StartStage) override { return Error::New("open db"); }
  };
  // StartNamed puts the stage and the component's name before the error, where Start passes it on
  // unchanged.
  EXPECT_EQ(StartNamed(logger, StartStage::kPostStart, {{"cache-file", std::make_shared<Service>()}}).Text(),
            "post-start cache-file: open db");
}

}  // namespace
}  // namespace quorlane::adapter
