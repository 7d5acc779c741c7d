// Schema of the syntax tables, the catalogue probes and the relationship probe.
#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "orvello/orvello.hpp"
#include "support/temp_repo.hpp"

namespace {

using trevik::common::Database;
using trevik::common::SqliteError;
namespace orvello = trevik::orvello;

// Runs the syntax schema script on in-memory SQLite databases and checks what SQLite then reports:
// the objects and columns in its catalogue, the rows its constraints refuse, and the answers of
// the probes for syntax tables, SCIP tables and relationship data. Tests share no state, because
// schema_db gives its caller a new database with the script already run. Where a probe must meet
// missing tables, the test opens a bare database instead.
Database schema_db() {
  auto db = Database::open(":memory:");
  db.exec(orvello::SYNTAX_SCHEMA);
  return db;
}

// Returns the names in name order, so expected lists must be sorted too. The NOT LIKE filter drops
// SQLite's own objects, such as the sqlite_autoindex_ entries it adds for UNIQUE constraints,
// which would otherwise show up among the indexes.
std::vector<std::string> catalogue(Database& db, const char* type) {
  auto stmt =
      db.prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
  stmt.bind(1, type);
  std::vector<std::string> out;
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

TEST(SnapshotSchema, CreatesThreeTablesAndThreeIndexes) {
  auto db = schema_db();
  EXPECT_EQ(catalogue(db, "table"),
            (std::vector<std::string>{"syntax_files", "syntax_symbols", "trevik_snapshot"}));
  EXPECT_EQ(catalogue(db, "index"), (std::vector<std::string>{"syntax_symbols_file", "syntax_symbols_name",
                                                              "syntax_symbols_qualified"}));
  std::vector<std::string> columns;
  // cid is a column's position in the table, so the join below checks order as well as names. A
  // new column must go at the same place in SYNTAX_SYMBOL_COLUMNS.
  auto stmt = db.prepare("SELECT name FROM pragma_table_info('syntax_symbols') ORDER BY cid");
  while (stmt.step()) columns.push_back(stmt.column_text(0));
  EXPECT_EQ(columns.size(), 18u);
  EXPECT_EQ(trevik::common::join(columns, ", "), orvello::SYNTAX_SYMBOL_COLUMNS);
  // Running the script twice fails at the first existing table.
  EXPECT_THROW(db.exec(orvello::SYNTAX_SCHEMA), SqliteError);
}

TEST(SnapshotSchema, ConstraintsRejectBadRowsAndDefaultTheCoverageBits) {
  auto db = schema_db();
  // Leaves the two coverage columns out, so the zeros read back are what the schema fills in.
  db.exec("INSERT INTO syntax_files (file_path, in_scope, state) VALUES ('a.py', 1, 'parsed')");
  auto bits = db.prepare("SELECT scip_outline, scip_definition FROM syntax_files WHERE file_path = 'a.py'");
  ASSERT_TRUE(bits.step());
  EXPECT_EQ(bits.column_int(0), 0);
  EXPECT_EQ(bits.column_int(1), 0);

  // Each file row has its own path, so a clash with a.py cannot be the reason it is refused.
  for (const char* sql : {
           "INSERT INTO syntax_files (file_path, in_scope, state) VALUES ('b.py', 1, 'unknown')",
           "INSERT INTO syntax_files (file_path, in_scope, state) VALUES ('c.py', 2, 'parsed')",
           "INSERT INTO syntax_files (file_path, in_scope, state, scip_outline) VALUES ('d.py', 1, 'parsed', "
           "2)",
           "INSERT INTO trevik_snapshot VALUES (2, 1, 'g', 'c', 'p', 's', 'none', 0, 0, 0, 0, 0, '{}')",
       }) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(db.exec(sql), SqliteError);
  }
  // Parent links are declarations only.
  db.exec(
      "INSERT INTO syntax_symbols VALUES ('syntax:x', 'nowhere.py', 'x', 'x', 'TERM', 'syntax:missing', "
      "0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1)");
  // Both inserts put 1 in the first column, so the second replaces the first: the count stays 1
  // and the generation read back is g2.
  db.exec(
      "INSERT OR REPLACE INTO trevik_snapshot VALUES (1, 1, 'g1', 'c', 'p', 's', 'none', 0, 0, 0, 0, 0, "
      "'{}')");
  db.exec(
      "INSERT OR REPLACE INTO trevik_snapshot VALUES (1, 1, 'g2', 'c', 'p', 's', 'none', 0, 0, 0, 0, 0, "
      "'{}')");
  auto rows = db.prepare("SELECT COUNT(*), MAX(generation) FROM trevik_snapshot");
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(rows.column_int(0), 1);
  EXPECT_EQ(rows.column_text(1), "g2");
}

TEST(SnapshotRecords, EqualCountsAreEqualAndHashAlike) {
  orvello::CoverageCounts a{120, 3, 0, 2, 14};
  orvello::CoverageCounts b{120, 3, 0, 2, 14};
  // Holds the same numbers as a with the last two swapped, so the totals match and only a field by
  // field comparison tells them apart.
  orvello::CoverageCounts c{120, 3, 0, 14, 2};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<orvello::CoverageCounts>{}(a), std::hash<orvello::CoverageCounts>{}(b));
  EXPECT_NE(a, c);
}

TEST(TableProbes, AnswerFromTheMainSchemaTablesOnly) {
  trevik::test_support::TempDir dir;
  auto other = Database::open(dir / "other.db");
  other.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY)");
  other.close();

  auto db = schema_db();
  EXPECT_TRUE(orvello::has_syntax_tables(db));
  EXPECT_TRUE(trevik::common::table_exists(db, "trevik_snapshot"));
  EXPECT_FALSE(orvello::has_scip_tables(db));

  auto attach = db.prepare("ATTACH DATABASE ? AS other");
  // Binding the path spares it any SQL quoting, whatever characters the temporary directory has.
  attach.bind(1, (dir / "other.db").string());
  attach.run();
  EXPECT_FALSE(orvello::has_scip_tables(db));  // only in an attached database
  db.exec("CREATE VIEW documents AS SELECT 1 AS id");
  EXPECT_FALSE(orvello::has_scip_tables(db));  // a view does not count
  // Views and tables share one set of names, so the view must go before the table can be created.
  db.exec("DROP VIEW documents");
  db.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY)");
  EXPECT_TRUE(orvello::has_scip_tables(db));  // chunks is not required
  // The name must match in case, although SQLite itself would resolve Documents to the same table.
  EXPECT_FALSE(trevik::common::table_exists(db, "Documents"));

  auto bare = Database::open(":memory:");
  EXPECT_FALSE(orvello::has_syntax_tables(bare));
}

TEST(RelationshipProbe, TellsNullOnlyColumnsFromPresentData) {
  auto db = Database::open(":memory:");
  // Without a global_symbols table the probe throws instead of answering false.
  EXPECT_THROW(orvello::relationship_data_present(db), SqliteError);
  db.exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT, relationships BLOB)");
  EXPECT_FALSE(orvello::relationship_data_present(db));
  // The recursive query counts i from 1 to 3000 and adds one row for each, so the ids run from 1
  // to 3000 too.
  db.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO global_symbols (symbol, relationships) SELECT 's' || i, NULL FROM n");
  EXPECT_FALSE(orvello::relationship_data_present(db));
  // A blob of length zero is not NULL, so it counts as data. Row 2999 lies near the end, where a
  // look at just the first rows would miss it.
  db.exec("UPDATE global_symbols SET relationships = zeroblob(0) WHERE id = 2999");
  EXPECT_TRUE(orvello::relationship_data_present(db));
}

}  // namespace
