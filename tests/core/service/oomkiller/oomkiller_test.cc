// The memory limiter: its option checks, the poll delay it derives from
// the growth of usage, and its reaction at the limit, first with injected
// figures and then with this process's own heap.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/json/document.h"
#include "core/service/oomkiller/service.h"
#include "tests/core/adapter/test_components.h"
#include "tests/support/wait_until.h"

namespace quorlane::oomkiller {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = 1024 * 1024;

option::OOMKillerServiceOptions Options(uint64_t limit, std::chrono::nanoseconds min = 0ns,
                                        std::chrono::nanoseconds max = 0ns, int64_t checks = 0) {
  option::OOMKillerServiceOptions options;
  if (limit) options.memory_limit = option::MemorySize{limit, ""};
  options.min_interval = min;
  options.max_interval = max;
  options.checks_before_limit = checks;
  return options;
}

TEST(OOMKillerTest, OptionChecks) {
  struct Case {
    const char* name;
    option::OOMKillerServiceOptions options;
    std::string error;  // empty: created
  };
  const Case cases[] = {
      {"defaults", Options(512 * kMiB), ""},
      {"minimum above the default maximum", Options(512 * kMiB, 20s), "max_interval must be greater than or equal to min_interval"},
      {"maximum below the minimum", Options(512 * kMiB, 2s, 1s), "max_interval must be greater than or equal to min_interval"},
      {"negative minimum", Options(512 * kMiB, -1s), "min_interval must be greater than 0"},
      {"negative maximum", Options(512 * kMiB, 0ns, -1s), "max_interval must be greater than 0"},
      {"negative checks", Options(512 * kMiB, 0ns, 0ns, -1), "checks_before_limit must be greater than 0"},
      {"no limit is created", Options(0), ""},
  };
  for (const auto& c : cases) {
    auto service = NewService({}, std::make_shared<testing::CaptureLogger>(), "oom", c.options, {.reset_network = [] {}});
    if (c.error.empty())
      EXPECT_TRUE(service.ok()) << c.name;
    else
      EXPECT_EQ(service.ok() ? "" : service.error().Text(), c.error) << c.name;
  }
  auto unlimited = NewService({}, std::make_shared<testing::CaptureLogger>(), "oom", Options(0), {.reset_network = [] {}});
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ((*unlimited)->Start(adapter::StartStage::kStart).Text(),
            "memory pressure monitoring is not available on this platform without memory_limit");
}

TEST(OOMKillerTest, NextDelayAimsAtChecksBeforeTheLimit) {
  TimerConfig config{.memory_limit = 512 * kMiB, .min_interval = 500ms, .max_interval = 10s, .checks_before_limit = 4};
  struct Case {
    const char* name;
    uint64_t previous, usage;
    std::chrono::nanoseconds last, want;
  };
  const Case cases[] = {
      // 62 MiB of headroom at 50 MiB per 2 s: 2.48 s to the limit, a quarter of it.
      {"growing", 400 * kMiB, 450 * kMiB, 2s, 620ms},
      {"falling", 450 * kMiB, 400 * kMiB, 2s, 10s},
      {"steady", 400 * kMiB, 400 * kMiB, 2s, 10s},
      {"fast growth holds the minimum", 100 * kMiB, 500 * kMiB, 2s, 500ms},
      {"slow growth holds the maximum", 100 * kMiB, 101 * kMiB, 2s, 10s},
  };
  for (const auto& c : cases) EXPECT_EQ(NextDelay(config, c.usage, c.previous, c.last), c.want) << c.name;
}

// A poll at the limit logs the usage, resets the network and returns
// memory, then waits the maximum interval; below the limit nothing happens.
TEST(OOMKillerTest, ResetsAtTheLimitEveryMaximumInterval) {
  std::atomic<uint64_t> usage{600 * kMiB};
  std::atomic<int> resets{0}, releases{0};
  auto logger = std::make_shared<testing::CaptureLogger>();
  MemoryHooks hooks{[&] { return usage.load(); }, [&] { ++releases; }, [&] { ++resets; }};
  auto service = NewService({}, logger, "oom", Options(512 * kMiB, 20ms, 150ms), hooks);
  ASSERT_TRUE(service.ok());
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE((*service)->Start(adapter::StartStage::kStart));
  ASSERT_TRUE(testutil::WaitUntil([&] { return resets.load() >= 3; }, 5s));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The first poll after 20 ms, the next two each 150 ms later.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_EQ(releases.load(), resets.load());
  usage = 100 * kMiB;
  std::this_thread::sleep_for(400ms);
  int settled = resets.load();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(resets.load(), settled);
  EXPECT_FALSE((*service)->Close());
  auto lines = logger->Texts();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "started memory monitor with limit: 512 MiB");
  EXPECT_EQ(lines[1], "memory threshold reached, usage: 600 MiB, resetting network");
}

// The real measurement: a heap that grows past the limit is seen, and once
// most of its blocks are freed the release hands the holes back to the
// system (the blocks kept between them stop the heap from shrinking alone).
TEST(OOMKillerTest, ProcessHeapPastTheLimitIsReturned) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the release hands freed heap back through glibc's malloc_trim, "
                  "which a sanitizer's allocator does not have";
#endif
  uint64_t base = ProcessMemoryUsage();
  ASSERT_GT(base, 0u);
  std::atomic<int> resets{0};
  auto service = NewService({}, std::make_shared<testing::CaptureLogger>(), "oom",
                            Options(base + 64 * kMiB, 10ms, 50ms), {.reset_network = [&] { ++resets; }});
  ASSERT_TRUE(service.ok());
  // Closed on every path, a failed check's early return too: its timer
  // counts into this frame.
  bool closed = false;
  auto close = [&] {
    if (!std::exchange(closed, true)) EXPECT_FALSE((*service)->Close());
  };
  struct CloseAtExit {
    std::function<void()> close;
    ~CloseAtExit() { close(); }
  } close_at_exit{close};
  ASSERT_FALSE((*service)->Start(adapter::StartStage::kStart));
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 128 * 1024; ++i) {
    blocks.emplace_back(new char[1000]);
    std::fill_n(blocks.back().get(), 1000, static_cast<char>(i));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return resets.load() >= 1; }, 30s));
  uint64_t held = ProcessMemoryUsage();
  for (size_t i = 0; i < blocks.size(); ++i)
    if (i % 16 != 0) blocks[i].reset();
  // The blocks kept between the holes stop the heap from shrinking alone,
  // so usage under the limit means a release came after the frees: the
  // next reset's, or the one whose reset was counted just before them.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ProcessMemoryUsage() < base + 64 * kMiB; }, 30s));
  close();
  blocks.clear();
  RecordProperty("held_mib", static_cast<int>(held / kMiB));
  RecordProperty("after_mib", static_cast<int>(ProcessMemoryUsage() / kMiB));
}

}  // namespace
}  // namespace quorlane::oomkiller
