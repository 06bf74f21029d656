/*
 * Checks a keyed map whose single operations, iteration and parallel use must agree with one
 * another. Lookups report a missing key as an empty optional, and LoadOrStore returns the value
 * now held together with whether it was already there. Iteration goes on while the callback
 * returns true, and the callback may change the map it is walking.
 */
#include "core/common/compatible/map.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace quorlane::compatible {
namespace {

TEST(CompatibleMap, Operations) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Load("a"), std::nullopt);
  EXPECT_EQ(m.LoadOrStore("a", 1), std::make_pair(1, false));
  EXPECT_EQ(m.LoadOrStore("a", 2), std::make_pair(1, true));  // present: unchanged
  EXPECT_EQ(m.Load("a"), 1);
  m.Store("a", 3);
  EXPECT_EQ(m.Load("a"), 3);
  m.Store("b", 4);
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.LoadAndDelete("a"), 3);
  EXPECT_EQ(m.LoadAndDelete("a"), std::nullopt);
  m.Delete("b");
  m.Delete("missing");
  EXPECT_EQ(m.Len(), 0u);
}

TEST(CompatibleMap, RangeStopsAndMayChangeTheMap) {
  Map<int, int> m;
  for (int i = 0; i < 10; ++i) m.Store(i, i * i);
  int visits = 0;
  // The third visit makes the count 3, so 3 < 3 is false and the walk ends with seven entries
  // unvisited.
  m.Range([&](const int&, const int&) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
  // A visit that removes entries (a tracker closing its connections).
  m.Range([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    m.Delete(k);
    return true;
  });
  EXPECT_EQ(m.Len(), 0u);
}

TEST(CompatibleMap, ConcurrentUse) {
  Map<int, int> m;
  std::array<std::thread, 4> threads;
  std::atomic<int> first_stores{0};
  for (int t = 0; t < 4; ++t)
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // All four threads race for the same keys. The flag is false just for the thread whose
        // value went in, so the sum counts winners.
        if (!m.LoadOrStore(i, t).second) ++first_stores;
        m.Load(i + 1);
        if (i % 7 == 0) m.Range([](const int&, const int&) { return false; });
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(first_stores, 2000);  // each key stored exactly once
  EXPECT_EQ(m.Len(), 2000u);
}

}  // namespace
}  // namespace quorlane::compatible
