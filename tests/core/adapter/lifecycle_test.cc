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
  EXPECT_DEATH(StageName(static_cast<StartStage>(4)), "unknown stage");
}

// A component with the older start forms, recording which one ran.
struct Legacy : PreStarter, PlainStarter, PostStarter {
  std::vector<std::string> calls;
  Error PreStart() override { return calls.push_back("PreStart"), Error{}; }
  Error Start() override { return calls.push_back("Start"), Error{}; }
  Error PostStart() override { return calls.push_back("PostStart"), Error{}; }
};
struct OnlyPost : PostStarter {
  Error PostStart() override { return Error::New("post failed"); }
};

TEST(LegacyStart, EachStageCallsItsOldForm) {
  Legacy legacy;
  for (StartStage stage : kAllStages) ASSERT_FALSE(LegacyStart(&legacy, stage));
  EXPECT_EQ(legacy.calls, (std::vector<std::string>{"PreStart", "Start", "PostStart"}));

  OnlyPost post;
  EXPECT_FALSE(LegacyStart(&post, StartStage::kStart));
  EXPECT_EQ(LegacyStart(&post, StartStage::kFinishStart).Text(), "post failed");
}

struct Named : Lifecycle {
  Error err;
  int starts = 0;
  Error Start(StartStage) override { return ++starts, err; }
  Error Close() override { return {}; }
};
// Named for the class-name case below; in a namespace of its own, apart
// from the router interface.
namespace named {
struct Router : Named {};
}  // namespace named
using NamedRouter = named::Router;
struct Typed : Named, TypedComponent {
  std::string tag;
  std::string Type() const override { return "tun"; }
  std::string Tag() const override { return tag; }
};

TEST(ComponentName, TypeTagOrClassName) {
  Typed with_tag;
  with_tag.tag = "tun-in";
  Typed no_tag;
  NamedRouter router;
  EXPECT_EQ(ComponentName(with_tag), "tun[tun-in]");
  EXPECT_EQ(ComponentName(no_tag), "tun");
  EXPECT_EQ(ComponentName(static_cast<Lifecycle&>(router)), "router");
}

TEST(StageRunners, FirstErrorEndsTheStage) {
  CaptureLogger logger;
  auto ok = std::make_shared<NamedRouter>();
  auto bad = std::make_shared<NamedRouter>();
  bad->err = Error::New("boom");
  auto later = std::make_shared<NamedRouter>();
  Error err = Start(logger, StartStage::kStart, {ok, bad, later});
  EXPECT_EQ(err.Text(), "boom");  // unwrapped
  EXPECT_EQ(later->starts, 0);

  struct Service : LifecycleService {
    Error Close() override { return {}; }
    std::string Name() const override { return "cache-file"; }
    Error Start(StartStage) override { return Error::New("open db"); }
  };
  EXPECT_EQ(StartNamed(logger, StartStage::kPostStart, {std::make_shared<Service>()}).Text(),
            "post-start cache-file: open db");
}

TEST(LifecycleService, WrapperStartsOnlyInStageStart) {
  struct Simple : SimpleLifecycle {
    int starts = 0, closes = 0;
    Error Start() override { return ++starts, Error{}; }
    Error Close() override { return ++closes, Error{}; }
  };
  auto simple = std::make_shared<Simple>();
  auto service = NewLifecycleService(simple, "ntp service");
  EXPECT_EQ(service->Name(), "ntp service");
  for (StartStage stage : kAllStages) ASSERT_FALSE(service->Start(stage));
  EXPECT_FALSE(service->Close());
  EXPECT_EQ(simple->starts, 1);
  EXPECT_EQ(simple->closes, 1);
}

}  // namespace
}  // namespace quorlane::adapter
