// The navigation records: the freshness texts, and locations as keys of a
// hashed set (answers are de-duplicated that way).
#include <gtest/gtest.h>

#include <unordered_set>

#include "interfaces/models.hpp"

namespace trevik::models {
namespace {

TEST(Freshness, TextValues) {
  EXPECT_EQ(to_string(Freshness::FRESH), "fresh");
  EXPECT_EQ(to_string(Freshness::STALE), "stale");
  EXPECT_EQ(to_string(Freshness::UNKNOWN), "unknown");
}

TEST(Location, EveryFieldTellsKeysApart) {
  const Location base{.path = "a.py", .range = {{1, 2}, {1, 5}}};
  const Location variants[] = {
      base,
      {.path = "b.py", .range = base.range},
      {.path = "a.py", .range = {{1, 2}, {1, 6}}},
      {.path = "a.py", .range = {{0, 2}, {1, 5}}},
      {.path = "a.py", .range = base.range, .source = "tree-sitter"},
      {.path = "a.py", .range = base.range, .source = "tree-sitter", .positionEncoding = "utf-8"},
  };
  std::unordered_set<Location> seen(std::begin(variants), std::end(variants));
  EXPECT_EQ(seen.size(), std::size(variants));
  seen.insert(Location{.path = "a.py", .range = {{1, 2}, {1, 5}}});  // equal to base
  EXPECT_EQ(seen.size(), std::size(variants));
}

}  // namespace
}  // namespace trevik::models
