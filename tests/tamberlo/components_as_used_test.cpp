// What the pipeline relies on of the configuration component: the snapshot
// directory it publishes into is the one the published-index reader reads.
#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "interfaces/configuration.hpp"
#include "fennick/fennick.hpp"
#include "support/temp_repo.hpp"

namespace trevik::tamberlo {
namespace {

TEST(ConfigurationAsUsed, SnapshotDirectoryIsWhereTheReaderLooks) {
  test_support::TempDir root;
  const std::filesystem::path dir = configuration::index_dir("web", root.path());
  EXPECT_FALSE(std::filesystem::exists(dir));  // a pure computation
  std::filesystem::create_directories(dir);
  {
    common::Database db = common::Database::open(dir / "index-abc-0123.db");
    db.exec("CREATE TABLE marker (value TEXT); INSERT INTO marker VALUES ('published');");
  }
  test_support::write_file(dir / "current", "index-abc-0123.db");

  fennick::IndexConnectionCache cache(configuration::data_dir(root.path()));
  auto [conn, metadata] = cache.get_connection(configuration::PROJECT, "web", configuration::BRANCH);
  auto statement = conn->prepare("SELECT value FROM marker");
  ASSERT_TRUE(statement.step());
  EXPECT_EQ(statement.column_text(0), "published");
  cache.close_all();
}

}  // namespace
}  // namespace trevik::tamberlo
