#include <gtest/gtest.h>

#include <string>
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
  for (int i = 0; i < 70; ++i)
    for (const auto& e : map.put(i, i)) evicted.push_back(e.first);
  EXPECT_EQ(map.size(), 64u);
  EXPECT_EQ(evicted, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace trevik::common
