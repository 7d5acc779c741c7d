// Snapshot connections by slug, read from the same directory that the
// configuration's index_dir names.
#include <gtest/gtest.h>

#include "common/slug.hpp"
#include "interfaces/configuration.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_repo.hpp"

namespace trevik::configuration {
namespace {

// Gives each test a fresh temporary directory as TREVIK_HOME, so whatever a test publishes is
// invisible to the others.
class ConnectionsTest : public ::testing::Test {
 protected:
  test_support::TempDir home_;
  // Must stay below home_: members are built in declaration order, and this initialiser reads
  // home_'s path.
  test_support::ScopedEnv home_env_{"TREVIK_HOME", home_.path().c_str()};
};

TEST_F(ConnectionsTest, SnapshotDirectoryAgreesWithTheReader) {
  for (const std::string slug : {"r", "my-repo", "a.b_c-9", "0"}) {
    EXPECT_EQ(common::snapshot_dir(data_dir(), PROJECT, slug, BRANCH), index_dir(slug)) << slug;
  }
  // Both refuse exactly the names that break the slug rule.
  for (const std::string name : {"", "..", "a/b", "A", "-a", "a_", "x y", "é", "ok", "a..b"}) {
    // The two functions throw different exception types, so each outcome is reduced to a flag. A
    // name passes when both accept it or both throw.
    bool config_ok = true;
    bool reader_ok = true;
    try {
      index_dir(name);
    } catch (const InvalidValueError&) {
      config_ok = false;
    }
    try {
      common::snapshot_dir(data_dir(), PROJECT, name, BRANCH);
    } catch (const common::ValueError&) {
      reader_ok = false;
    }
    EXPECT_EQ(config_ok, reader_ok) << name;
  }
}

TEST_F(ConnectionsTest, LooksUpThePublishedSnapshotOfASlug) {
  const auto dir = index_dir("my-repo");
  {
    std::filesystem::create_directories(dir);
    // The inner block destroys this handle before the cache opens the same file.
    auto db = common::Database::open(dir / "index-abc-1.db");
    db.exec("CREATE TABLE marker (value TEXT); INSERT INTO marker VALUES ('published')");
  }
  test_support::write_file(dir / "index-abc-1.metadata.json", R"({"commit_sha": "abc", "generation": "1"})");
  // The pointer file holds a bare file name and a newline, which must not become part of the name
  // looked up.
  test_support::write_file(dir / "current", "index-abc-1.db\n");

  auto cache = new_connection_cache();
  EXPECT_EQ(cache->root(), home_.path());
  auto [conn, metadata] = get_connection(*cache, "my-repo");
  auto stmt = conn->prepare("SELECT value FROM marker");
  ASSERT_TRUE(stmt.step());
  EXPECT_EQ(stmt.column_text(0), "published");
  // The JSON supplies just the commit and generation; project, repo and branch must come from
  // elsewhere, and the absent publication time reads as nullopt.
  EXPECT_EQ(metadata, (fennick::IndexMetadata{.project = PROJECT,
                                              .repo = "my-repo",
                                              .branch = BRANCH,
                                              .commit_sha = "abc",
                                              .published_at = std::nullopt,
                                              .generation = "1"}));
  // Compares pointers: a second lookup must share the open connection.
  EXPECT_EQ(get_connection(*cache, "my-repo").first, conn);

  std::weak_ptr<common::Database> watch = conn;
  // Drops the test's own reference, so the connection expires only if close_all releases the
  // cache's.
  conn.reset();
  cache->close_all();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ConnectionsTest, RefusesUnpublishedAndInvalidSlugs) {
  auto cache = new_connection_cache();
  try {
    get_connection(*cache, "other");
    FAIL();
  } catch (const fennick::IndexNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "no published index for local/other@main");
  }
  // A malformed slug must fail as invalid, not as an unpublished index.
  EXPECT_THROW(get_connection(*cache, "../other"), InvalidValueError);
  EXPECT_THROW(get_connection(*cache, "Other"), InvalidValueError);
}

}  // namespace
}  // namespace trevik::configuration
