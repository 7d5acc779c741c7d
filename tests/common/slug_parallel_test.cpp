#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/parallel.hpp"
#include "common/slug.hpp"
#include "common/text.hpp"

namespace trevik::common {
namespace {

TEST(Slug, RuleAndNormalisation) {
  const struct {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My Repo", "my-repo"}, {"a..b", "a..b"},   {"--x__", "x"},      {"Ünïcode!!", "n-code"},
      {"...", ""},            {"", ""},           {"v2.1_rc", "v2.1_rc"}, {"a / b", "a-b"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_of(c.name), c.slug) << c.name;
  for (const char* good : {"r", "0", "my-repo.v2_x", "a..b"}) EXPECT_TRUE(is_valid_slug(good)) << good;
  for (const std::string bad : {"", "..", ".", "a/b", "A", "-a", "a-", "_a", "a.", "a b", "é"}) {
    EXPECT_FALSE(is_valid_slug(bad)) << repr(bad);
  }
}

TEST(Slug, SnapshotDirFollowsTheLayoutAndTheSlugRule) {
  EXPECT_EQ(snapshot_dir("/data", "local", "my-repo.v2_x", "main"),
            std::filesystem::path("/data/scip/local/my-repo.v2_x/main"));
  const std::vector<std::string> bad_names = {"",   "..", ".",  "a/b", "../x", "A",  "-a",
                                             "a-", "_a", "a.", "a b", std::string("a\0b", 3), "/abs"};
  for (const std::string& bad : bad_names) {
    EXPECT_THROW(snapshot_dir("/data", "local", bad, "main"), ValueError) << repr(bad);
    EXPECT_THROW(snapshot_dir("/data", bad, "r", "main"), ValueError) << repr(bad);
    EXPECT_THROW(snapshot_dir("/data", "local", "r", bad), ValueError) << repr(bad);
  }
}

TEST(Parallel, WorkerCountBounds) {
  EXPECT_EQ(worker_count(0), 1u);
  EXPECT_EQ(worker_count(1), 1u);
  EXPECT_LE(worker_count(1000), MAX_WORKERS);
  EXPECT_EQ(worker_count(1000, 1000), 1u);
  EXPECT_EQ(worker_count(100, 1, 1), 1u);
  EXPECT_LE(worker_count(2000, 256), 8u);
}

TEST(Parallel, SlicesCoverTheRangeOnceAndRethrow) {
  std::vector<std::atomic<int>> hits(1001);
  run_slices(hits.size(), 4, [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t i = begin; i < end; ++i) ++hits[i];
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
  EXPECT_THROW(run_slices(10, 3,
                          [](std::size_t begin, std::size_t, std::size_t) {
                            if (begin > 0) throw std::runtime_error("slice");
                          }),
               std::runtime_error);
}

}  // namespace
}  // namespace trevik::common
