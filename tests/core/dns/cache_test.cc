// The answer cache's hits into a buffer, which a thread remembers and
// answers again without the shard's lock: a remembered answer never
// outlives or hides a change of its entry, and it still counts as a use
// for the eviction order once a second.
#include "core/dns/cache.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <thread>

namespace quorlane::dns {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> CacheBytes(const std::string& text) { return {text.begin(), text.end()}; }

// The answer for `key` read into a buffer, empty on a miss.
std::string CacheRead(AnswerCache& cache, const std::string& key, Clock::time_point now) {
  std::array<uint8_t, 64> out{};
  auto hit = cache.Get(key, now, std::span<uint8_t>(out));
  return hit ? std::string(out.begin(), out.begin() + long(hit->size)) : std::string();
}

// The `n`-th key other than `key` that lands in the same shard of the
// cache.
std::string CacheShardMate(const std::string& key, int n = 0) {
  const size_t shard = std::hash<std::string_view>()(key) % 16;
  for (int i = 0;; ++i) {
    std::string other = "mate" + std::to_string(i) + ".test.";
    if (other != key && std::hash<std::string_view>()(other) % 16 == shard && n-- == 0) return other;
  }
}

TEST(AnswerCacheTest, RememberedAnswersFollowTheirEntry) {
  const auto t0 = Clock::now();
  const std::string key = "hot.test. A";
  struct Case {
    const char* name;
    std::function<void(AnswerCache&)> change;
    Clock::time_point read_at;
    std::string expected;
  } cases[] = {
      {"unchanged", [](AnswerCache&) {}, t0, "first"},
      {"replaced", [&](AnswerCache& c) { c.Put(key, CacheBytes("second"), t0 + std::chrono::seconds(60)); }, t0,
       "second"},
      {"replaced from another thread",
       [&](AnswerCache& c) {
         std::thread([&] { c.Put(key, CacheBytes("third"), t0 + std::chrono::seconds(60)); }).join();
       },
       t0, "third"},
      {"cleared", [](AnswerCache& c) { c.Clear(); }, t0, ""},
      {"evicted by a key of its shard", [&](AnswerCache& c) { c.Put(CacheShardMate(key), CacheBytes("x"), {}); },
       t0, ""},
      {"expired", [](AnswerCache&) {}, t0 + std::chrono::seconds(61), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerCache cache(16);  // one entry per shard
    cache.Put(key, CacheBytes("first"), t0 + std::chrono::seconds(60));
    ASSERT_EQ(CacheRead(cache, key, t0), "first");  // read through the lock, remembered
    ASSERT_EQ(CacheRead(cache, key, t0), "first");  // from the thread's copy
    c.change(cache);
    EXPECT_EQ(CacheRead(cache, key, c.read_at), c.expected);
  }
}

TEST(AnswerCacheTest, RememberedAnswersOfAnotherCacheAreNotTaken) {
  const auto t0 = Clock::now();
  AnswerCache first(16), second(16);
  first.Put("a.test. A", CacheBytes("first"), {});
  ASSERT_EQ(CacheRead(first, "a.test. A", t0), "first");
  EXPECT_EQ(CacheRead(second, "a.test. A", t0), "");
}

// An answer read only from a thread's copy for a while is still marked
// used: the entry read least recently is the one a new key evicts.
TEST(AnswerCacheTest, RememberedReadsStillCountForTheEvictionOrder) {
  const auto t0 = Clock::now();
  const std::string hot = "hot.test. A";
  const std::string cold = CacheShardMate(hot);
  AnswerCache cache(32);  // two entries per shard
  cache.Put(hot, CacheBytes("hot"), {});
  cache.Put(cold, CacheBytes("cold"), {});
  ASSERT_EQ(CacheRead(cache, hot, t0), "hot");  // remembered
  std::vector<uint8_t> out;
  ASSERT_TRUE(cache.Get(cold, t0, out));        // cold is now the most recent
  EXPECT_EQ(CacheRead(cache, hot, t0 + std::chrono::seconds(2)), "hot");  // and now hot
  cache.Put(CacheShardMate(hot, 1), CacheBytes("third"), {});
  EXPECT_TRUE(cache.Get(hot, t0 + std::chrono::seconds(2), out));
  EXPECT_FALSE(cache.Get(cold, t0 + std::chrono::seconds(2), out));
}

}  // namespace
}  // namespace quorlane::dns
