/*
 * Checks two caches that drop the least recently used entry: a map whose put hands back what it
 * pushed out, and a locked one that builds a value on a miss. The tests read the recency order
 * through keys(), which runs from the oldest use to the newest.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/lru.hpp"

namespace trevik::common {
namespace {

TEST(LruMap, EvictsLeastRecentlyUsedAndReportsEvictions) {
  LruMap<std::string, int> map(3);
  EXPECT_TRUE(map.put("a", 1).empty());
  map.put("b", 2);
  map.put("c", 3);
  ASSERT_NE(map.get("a"), nullptr);  // a becomes most recent
  // The get left the order b, c, a, so a fourth key in a map of three pushes out b.
  const auto evicted = map.put("d", 4);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0], (std::pair<std::string, int>{"b", 2}));
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(map.get("b"), nullptr);

  map.put("c", 30);  // replacing refreshes without evicting
  EXPECT_EQ(*map.get("c"), 30);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_TRUE(map.contains("a"));  // contains does not refresh
  EXPECT_EQ(map.keys().front(), "a");

  EXPECT_EQ(map.erase("d"), 4);
  EXPECT_EQ(map.erase("d"), std::nullopt);
  // The pairs come out oldest first and leave the map empty.
  const auto all = map.take_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].first, "c");
  EXPECT_EQ(map.size(), 0u);
}

TEST(LruMap, DefaultCapacityIs64) {
  LruMap<int, int> map;
  EXPECT_EQ(map.capacity(), CACHE_LIMIT);
  std::vector<int> evicted;
  // 70 inserts into 64 places push out 6 keys, the oldest first: 0 to 5.
  for (int i = 0; i < 70; ++i)
    for (const auto& e : map.put(i, i)) evicted.push_back(e.first);
  EXPECT_EQ(map.size(), 64u);
  EXPECT_EQ(evicted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(LockedLru, BuildsOnMissKeepsTheFirstStoredAndEvicts) {
  LockedLru<std::string, int> cache(2);
  int builds = 0;
  auto build = [&](int value) {
    return [&builds, value] {
      ++builds;
      return value;
    };
  };
  EXPECT_EQ(cache.get_or_build("a", build(1)), 1);
  EXPECT_EQ(cache.get_or_build("a", build(99)), 1);  // a hit builds nothing
  EXPECT_EQ(builds, 1);
  cache.get_or_build("b", build(2));
  cache.get_or_build("a", build(99));  // refreshes a
  cache.get_or_build("c", build(3));   // evicts b
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "c"}));
  // A builder that throws passes its exception on, and the full cache neither stores d nor evicts
  // for it.
  EXPECT_THROW(cache.get_or_build("d", []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(cache.keys(), (std::vector<std::string>{"a", "c"}));
  cache.clear();
  EXPECT_TRUE(cache.keys().empty());
}

TEST(LockedLru, ConcurrentMissesAgreeOnOneValue) {
  LockedLru<int, int> cache;
  // Each build yields a different number, so threads that kept their own result instead of the
  // stored one would disagree.
  std::atomic<int> next{0};
  std::vector<int> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { seen[t] = cache.get_or_build(7, [&] { return ++next; }); });
  }
  for (auto& thread : threads) thread.join();
  for (int value : seen) EXPECT_EQ(value, seen[0]);
  // The builders above never yield -1, so getting the agreed value shows a hit.
  EXPECT_EQ(cache.get_or_build(7, [] { return -1; }), seen[0]);
}

}  // namespace
}  // namespace trevik::common
