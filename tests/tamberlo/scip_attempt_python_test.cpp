// The SCIP attempt with the real Python indexer: slow (it asks pip about the
// environment), so it runs once, alone with the other scip-python tests.
#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "fake_programs.hpp"
#include "tamberlo/scip_stage.hpp"

namespace trevik::tamberlo {
namespace {

TEST(ScipAttemptPython, RealPythonIndexerGivesNavigableData) {
  test_support::TempDir scratch("trevik-index-");
  test_support::GitRepo repo;
  repo.commit_files({{"pkg/__init__.py", ""},
                     {"pkg/shapes.py",
                      "class Shape:\n    def area(self) -> float:\n        return 0.0\n\n\n"
                      "class Square(Shape):\n    def area(self) -> float:\n        return 4.0\n"},
                     {"main.py", "from pkg.shapes import Square\n\nprint(Square().area())\n"}});
  testing::FakeBin empty;
  testing::PathFirst path(empty.path());
  const ScipAttempt attempt = detail::attempt_scip(repo.root(), "python", std::nullopt, "py", scratch.path());
  ASSERT_EQ(attempt, (ScipAttempt{.state = "available", .db_path = scratch / "index.db"}))
      << attempt.stderr_text.value_or("");
  common::Database db = common::Database::open(*attempt.db_path, common::Database::Mode::ReadWrite);
  EXPECT_TRUE(index_has_navigation_data(db));
  // The project is named (here after the slug, without metadata), so its own
  // symbols belong to a package the dependency graph can hold.
  auto shape = db.prepare("SELECT symbol FROM global_symbols WHERE symbol LIKE '%/Shape#'");
  ASSERT_TRUE(shape.step());
  EXPECT_TRUE(shape.column_text(0).starts_with("scip-python python py ")) << shape.column_text(0);
}

}  // namespace
}  // namespace trevik::tamberlo
