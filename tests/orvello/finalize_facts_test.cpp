// Merge into a converter database, finalisation with coverage derived from the
// converter rows, and reading the facts back (new format and legacy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/sqlite.hpp"
#include "orvello/orvello.hpp"
#include "plinwick/plinwick.hpp"
#include "support/converter_db.hpp"
#include "support/temp_repo.hpp"
#include "orvello/facts_internal.hpp"
#include "orvello/finalize_internal.hpp"

namespace {

namespace fs = std::filesystem;
namespace orvello = trevik::orvello;
namespace detail = trevik::orvello::detail;
using ::testing::StartsWith;
using trevik::common::Database;
using trevik::common::SqliteError;
using trevik::test_support::ConverterDocument;
using trevik::test_support::ConverterIndex;
using trevik::test_support::ConverterOccurrence;
using trevik::test_support::TempDir;

// These are bits of the SCIP symbol_roles mask. An occurrence with DEF set is a definition, while
// READ alone marks a use, which the capability tests expect to count as a reference.
constexpr int DEF = 1;
constexpr int READ = 8;
// Descriptors such as "f()." are appended to this prefix to form a global symbol. The tests
// contrast it with "local 0", whose occurrences must not count towards coverage.
const std::string kSym = "scip-python python pkg 1.0 mod/";

struct FileRow {
  std::string path;
  int in_scope;
  std::string state;
};

// A scratch syntax database holding the given syntax_files rows.
void write_syntax_db(const fs::path& path, const std::vector<FileRow>& rows) {
  auto db = Database::open(path);
  db.exec(orvello::SYNTAX_SCHEMA);
  for (const auto& row : rows) {
    auto stmt = db.prepare("INSERT INTO syntax_files (file_path, in_scope, state) VALUES (?, ?, ?)");
    stmt.bind_all(row.path, row.in_scope, row.state);
    stmt.run();
  }
  // There is no column list, so the eighteen values depend on the column order of SYNTAX_SCHEMA.
  // After the NULL parent come six numbers for the declaration (0, 9, 0, 0, 1, 0) and six for the
  // selection (4, 5, 0, 4, 0, 5).
  auto sym = db.prepare(
      "INSERT INTO syntax_symbols VALUES (?, ?, 'f', 'mod.f', 'METHOD', NULL, 0, 9, 0, 0, 1, 0, 4, 5, 0, 4, "
      "0, 5)");
  // The symbol id is built from the first path, so databases that start with different files do
  // not collide on syntax_symbols when both are merged.
  sym.bind_all("syntax:" + rows.front().path, rows.front().path);
  sym.run();
}

// Only the generation varies between calls, which lets a test tell a second finalisation from the
// first.
orvello::FinalizeArgs args(std::string generation = "gen-1") {
  return {.generation = std::move(generation),
          .commit_sha = "abc123",
          .published_at = "2026-12-14T05:06:07+00:00",
          .source_hash = "feed",
          .scip_state = "ok"};
}

// The pair is ordered as outline, then definition, and the expected tables below rely on that
// order.
std::pair<bool, bool> file_bits(Database& db, const std::string& path) {
  auto stmt = db.prepare("SELECT scip_outline, scip_definition FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, path);
  EXPECT_TRUE(stmt.step()) << path;
  return {stmt.column_int(0) == 1, stmt.column_int(1) == 1};
}

// Returns the first column of the first row as text, so a count is compared with a string such as
// "0" and further rows are ignored.
std::string single_text(Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.step()) << sql;
  return stmt.column_text(0);
}

TEST(CountsJson, ExactFormat) {
  // The whole string is compared, so the key order and the space after each colon and comma are
  // part of the stored format.
  EXPECT_EQ(detail::counts_json({120, 3, 0, 2, 14}),
            R"({"parsed": 120, "partial": 3, "failed": 0, "skipped": 2, "unsupported": 14})");
  // The parser must accept exactly what the writer produces, since read_snapshot_facts gets its
  // counts back from this column.
  EXPECT_EQ(detail::parse_syntax_counts(detail::counts_json({120, 3, 0, 2, 14})),
            (orvello::CoverageCounts{120, 3, 0, 2, 14}));
}

TEST(FinalizeSnapshot, SyntaxOnlySnapshotCountsInScopeRowsAndReadsBack) {
  TempDir dir;
  // Three files are skipped, but "sub" and "link.py" are out of scope, so only big.py is counted.
  // The in-scope rows give one each of parsed, partial, skipped and unsupported, and no failed.
  write_syntax_db(dir / "syntax.db", {{"a.py", 1, "parsed"},
                                      {"b.py", 1, "partial"},
                                      {"sub", 0, "skipped"},
                                      {"link.py", 0, "skipped"},
                                      {"README", 1, "unsupported"},
                                      {"big.py", 1, "skipped"}});
  auto db = Database::open(dir / "syntax.db");
  const auto facts = orvello::finalize_snapshot(db, args());
  // The SCIP flags are left at their defaults, because this database has no converter tables to
  // derive them from. Finalisation must still succeed on it.
  const orvello::SnapshotFacts expected{.generation = "gen-1",
                                        .commit_sha = "abc123",
                                        .source_hash = "feed",
                                        .scip_state = "ok",
                                        .syntax_counts = orvello::CoverageCounts{1, 1, 0, 1, 1}};
  EXPECT_EQ(facts, expected);
  // The facts returned by finalisation and those read from the stored row must agree, so a caller
  // may use either.
  EXPECT_EQ(orvello::read_snapshot_facts(db), expected);
  EXPECT_EQ(single_text(db, "SELECT syntax_counts FROM trevik_snapshot"),
            R"({"parsed": 1, "partial": 1, "failed": 0, "skipped": 1, "unsupported": 1})");
  EXPECT_EQ(single_text(db, "SELECT published_at || '|' || format_version FROM trevik_snapshot"),
            "2026-12-14T05:06:07+00:00|1");

  // A second finalisation replaces the row.
  orvello::finalize_snapshot(db, args("gen-2"));
  // Joining the count and the generation checks two things at once: there is still one row, and it
  // carries the new generation.
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) || generation FROM trevik_snapshot"), "1gen-2");
}

TEST(FinalizeSnapshot, EmptySyntaxTablesGiveZeroCounts) {
  auto db = Database::open(":memory:");
  db.exec(orvello::SYNTAX_SCHEMA);
  // The counts must come out as zeros rather than NULL even though there is no row to add up.
  orvello::finalize_snapshot(db, args());
  EXPECT_EQ(single_text(db, "SELECT syntax_counts FROM trevik_snapshot"),
            R"({"parsed": 0, "partial": 0, "failed": 0, "skipped": 0, "unsupported": 0})");
  // With no syntax tables at all there is nothing to finalise, and that is an error rather than a
  // snapshot of zeros.
  auto bare = Database::open(":memory:");
  EXPECT_THROW(orvello::finalize_snapshot(bare, args()), SqliteError);
}

// A converter database whose documents cover each coverage rule once.
ConverterIndex coverage_index() {
  ConverterIndex index;
  // def.py has a global definition and ref.py just a use. local.py has a definition with an
  // enclosing range, but its symbol is local and must earn nothing. enc.py has no occurrences and
  // gets its outline from add_enclosing_rows. ghost.py has a global definition but is given no
  // syntax_files row by the tests.
  index.documents = {
      ConverterDocument{.relative_path = "def.py",
                        .occurrences = {{.range = {1, 4, 5},
                                         .symbol = kSym + "f().",
                                         .symbol_roles = DEF,
                                         .enclosing_range = {1, 0, 3, 0}}}},
      ConverterDocument{.relative_path = "ref.py",
                        .occurrences = {{.range = {2, 0, 1}, .symbol = kSym + "f().", .symbol_roles = READ}}},
      ConverterDocument{.relative_path = "local.py",
                        .occurrences = {{.range = {0, 0, 1},
                                         .symbol = "local 0",
                                         .symbol_roles = DEF,
                                         .enclosing_range = {0, 0, 2, 0}}}},
      ConverterDocument{.relative_path = "enc.py"},
      ConverterDocument{.relative_path = "ghost.py",
                        .occurrences = {{.range = {0, 0, 1}, .symbol = kSym + "g().", .symbol_roles = DEF}}},
  };
  // One implementation relationship is enough to turn on the types flag, and it needs no
  // occurrence of either symbol.
  index.symbols = {
      {.symbol = kSym + "C#", .relationships = {{.symbol = kSym + "B#", .is_implementation = true}}}};
  return index;
}

// An enclosing-range row for a document, and one that names no document.
void add_enclosing_rows(Database& db) {
  // The id is looked up by path, so nothing is inserted when the index has no enc.py. The a.py
  // cases of CapabilityFacts rely on this to end up with just the dangling row below.
  db.exec(
      "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, "
      "end_char) "
      "SELECT id, 1, 0, 0, 1, 0 FROM documents WHERE relative_path = 'enc.py'");
  // Document 999 does not exist, so this row must add no path to the outlines and must not count
  // as an enclosing range for calls.
  db.exec(
      "INSERT INTO defn_enclosing_ranges (document_id, symbol_id, start_line, start_char, end_line, "
      "end_char) "
      "VALUES (999, 1, 0, 0, 1, 0)");
}

TEST(FinalizeSnapshot, DerivesPerFileAndSnapshotFlagsFromConverterRows) {
  TempDir dir;
  trevik::test_support::write_converter_db(dir / "index.db", coverage_index());
  // ghost.py is left out here and other.py has no converter document, so each side has a file that
  // the other does not know.
  write_syntax_db(dir / "syntax.db", {{"def.py", 1, "parsed"},
                                      {"ref.py", 1, "parsed"},
                                      {"local.py", 1, "parsed"},
                                      {"enc.py", 1, "partial"},
                                      {"other.py", 1, "parsed"}});
  auto db = Database::open(dir / "index.db");
  add_enclosing_rows(db);
  orvello::copy_syntax_tables(dir / "syntax.db", db);
  // Flags are set beforehand on a file without converter rows. Finalisation has to clear them, not
  // merely set the flags of covered files.
  db.exec("UPDATE syntax_files SET scip_outline = 1, scip_definition = 1 WHERE file_path = 'other.py'");

  const auto facts = orvello::finalize_snapshot(db, args());
  EXPECT_TRUE(facts.scip_outlines);
  EXPECT_TRUE(facts.scip_definitions);
  EXPECT_TRUE(facts.scip_references);
  // Calls are judged over the whole database: the READ occurrence is in ref.py, while the
  // enclosing ranges belong to other documents.
  EXPECT_TRUE(facts.scip_calls);
  EXPECT_TRUE(facts.scip_types);
  // def.py, ref.py, local.py and other.py are the four parsed files, and enc.py is the partial
  // one.
  EXPECT_EQ(facts.syntax_counts, (orvello::CoverageCounts{4, 1, 0, 0, 0}));
  EXPECT_EQ(orvello::read_snapshot_facts(db), facts);

  // enc.py shows that the two flags are independent: an enclosing range gives an outline, but
  // without a global definition there is no definition coverage.
  const std::pair<std::string, std::pair<bool, bool>> expected[] = {
      {"def.py", {true, true}},  {"ref.py", {false, false}},   {"local.py", {false, false}},
      {"enc.py", {true, false}}, {"other.py", {false, false}},
  };
  for (const auto& [path, bits] : expected) EXPECT_EQ(file_bits(db, path), bits) << path;
  // Finalisation updates the files that the syntax build recorded and must not insert rows for
  // paths known to the converter alone.
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) FROM syntax_files WHERE file_path = 'ghost.py'"), "0");

  const auto capabilities = detail::scip_capability_facts(db);
  // These sets come from the converter rows before they are matched with syntax_files, so ghost.py
  // is present. Its definition has no enclosing range, yet it counts for the outline as well.
  EXPECT_EQ(capabilities.outline_paths, (std::set<std::string>{"def.py", "enc.py", "ghost.py"}));
  EXPECT_EQ(capabilities.definition_paths, (std::set<std::string>{"def.py", "ghost.py"}));
}

TEST(CapabilityFacts, FollowWhatTheConverterRowsCanAnswer) {
  // The two switches add rows that the documents cannot express: a relationship between symbols,
  // and the pair of rows from add_enclosing_rows.
  struct Case {
    const char* name;
    std::vector<ConverterDocument> documents;
    bool relationships;
    bool enclosing_rows;
    detail::CapabilityFacts expected;
  };
  const ConverterOccurrence local_def{.range = {0, 0, 1}, .symbol = "local 1", .symbol_roles = DEF};
  const ConverterOccurrence ref{.range = {0, 0, 1}, .symbol = kSym + "f().", .symbol_roles = READ};
  // An empty symbol lacks the "local " prefix, so it has to be treated as a non-local reference.
  const ConverterOccurrence empty_symbol{.range = {0, 2, 3}, .symbol = "", .symbol_roles = READ};
  // Together these cases pin the rule for calls: a reference alone is not enough, nor is an
  // enclosing range alone, nor a reference beside a range whose document does not exist. In the
  // local case the outline comes from the added enc.py row, not from the occurrence.
  const Case cases[] = {
      {"no rows, relationships only",
       {ConverterDocument{.relative_path = "enc.py"}},
       true,
       false,
       {.has_types = true}},
      {"only local occurrences",
       {ConverterDocument{.relative_path = "enc.py", .occurrences = {local_def}}},
       false,
       true,
       {.outline_paths = {"enc.py"}}},
      {"references without enclosing ranges",
       {ConverterDocument{.relative_path = "a.py", .occurrences = {ref}}},
       false,
       false,
       {.has_references = true}},
      {"an empty symbol is not local",
       {ConverterDocument{.relative_path = "a.py", .occurrences = {empty_symbol}}},
       false,
       false,
       {.has_references = true}},
      {"dangling enclosing range cannot give calls",
       {ConverterDocument{.relative_path = "a.py", .occurrences = {ref}}},
       false,
       true,
       {.has_references = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ConverterIndex index;
    index.documents = c.documents;
    if (c.relationships) {
      index.symbols = {
          {.symbol = kSym + "C#", .relationships = {{.symbol = kSym + "B#", .is_implementation = true}}}};
    }
    trevik::test_support::write_converter_db(dir / "index.db", index);
    auto db = Database::open(dir / "index.db");
    if (c.enclosing_rows) add_enclosing_rows(db);
    // The whole structure is compared, so a capability that a case does not name must stay off or
    // empty.
    EXPECT_EQ(detail::scip_capability_facts(db), c.expected);
  }
  // documents without chunks is an error, not an empty answer.
  auto partial = Database::open(":memory:");
  // A database with none of the converter tables can be finalised, as the syntax-only test shows.
  // Here some of them exist, so the gap must be reported.
  partial.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, relative_path TEXT)");
  partial.exec("CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER)");
  EXPECT_THROW(detail::scip_capability_facts(partial), SqliteError);
}

TEST(FinalizeSnapshot, CorruptBlobFailsWithoutCommittingAnything) {
  TempDir dir;
  ConverterIndex index = coverage_index();
  trevik::test_support::write_converter_db(dir / "index.db", index);
  write_syntax_db(dir / "syntax.db", {{"def.py", 1, "parsed"}, {"ref.py", 1, "parsed"}});
  {
    auto db = Database::open(dir / "index.db");
    orvello::copy_syntax_tables(dir / "syntax.db", db);
    // This flag is a marker. ref.py earns no outline from its rows, so a finalisation that got as
    // far as committing its flags would reset it to 0.
    db.exec("UPDATE syntax_files SET scip_outline = 1 WHERE file_path = 'ref.py'");
    // Just the chunk with the highest id is damaged, so the other chunks still hold valid
    // occurrences when the decoder fails.
    db.exec("UPDATE chunks SET occurrences = X'0102030405' WHERE id = (SELECT MAX(id) FROM chunks)");
    EXPECT_THROW(orvello::finalize_snapshot(db, args()), trevik::plinwick::OccurrenceDecodeError);
  }
  // The first connection is closed by now, so this one sees what reached the file and not the
  // state of an open transaction.
  auto db = Database::open(dir / "index.db");
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) FROM trevik_snapshot"), "0");
  // The marker set before the failed call is still there, which shows that the flag updates were
  // rolled back along with the facts row.
  EXPECT_EQ(file_bits(db, "ref.py"), (std::pair{true, false}));
}

TEST(CopySyntaxTables, AttachesByBoundPathAndDetachesOnEveryPath) {
  TempDir dir;
  // A directory name that would mean something in a URI or in SQL text.
  const fs::path odd = dir / "we?ird#dir%20 'x'";
  fs::create_directories(odd);
  write_syntax_db(odd / "syntax.db", {{"a.py", 1, "parsed"}, {"b.py", 0, "skipped"}});
  trevik::test_support::write_converter_db(dir / "index.db", coverage_index());
  auto db = Database::open(dir / "index.db");
  // Converter tables alone must not be taken for syntax tables, so the answer is false until the
  // copy has run.
  EXPECT_FALSE(orvello::has_syntax_tables(db));
  orvello::copy_syntax_tables(odd / "syntax.db", db);
  // The inner query sorts the paths so that the joined text does not depend on the order in which
  // the rows were copied.
  EXPECT_EQ(
      single_text(db, "SELECT group_concat(file_path) FROM (SELECT file_path FROM syntax_files ORDER BY 1)"),
      "a.py,b.py");
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) FROM syntax_symbols"), "1");
  // The list holds one entry per attached database, including main. A count of 1 means the source
  // was detached after the copy.
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) FROM pragma_database_list"), "1");

  // A second copy conflicts on the primary key: nothing of it stays.
  write_syntax_db(dir / "second.db", {{"c.py", 1, "parsed"}, {"a.py", 1, "parsed"}});
  // The symbol ids differ, since the first rows are c.py and a.py, so the conflict is on the path
  // a.py. c.py precedes it in the source and must not be left behind.
  EXPECT_THROW(orvello::copy_syntax_tables(dir / "second.db", db), SqliteError);
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) FROM syntax_files"), "2");
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) FROM pragma_database_list"), "1");
  // A source without the syntax tables.
  Database::open(dir / "empty.db").close();
  // The attachment itself succeeds here and the copy fails afterwards, so the detach has to happen
  // on the error path too.
  EXPECT_THROW(orvello::copy_syntax_tables(dir / "empty.db", db), SqliteError);
  EXPECT_EQ(single_text(db, "SELECT COUNT(*) FROM pragma_database_list"), "1");
}

// A trevik_snapshot table without constraints, so that untrusted rows can be stored.
Database loose_facts_db(const std::vector<trevik::common::SqlValue>& row) {
  auto db = Database::open(":memory:");
  db.exec(
      "CREATE TABLE trevik_snapshot (singleton, format_version, generation, commit_sha, published_at, "
      "source_hash, scip_state, scip_outlines, scip_definitions, scip_references, scip_calls, scip_types, "
      "syntax_counts)");
  // The singleton column is fixed at 1, and the twelve placeholders take the other columns in
  // table order. A row must therefore hold twelve values in that order.
  auto stmt = db.prepare("INSERT INTO trevik_snapshot VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // SQLite numbers its parameters from 1, hence the shift from the vector index.
  for (std::size_t i = 0; i < row.size(); ++i) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // A byte vector is stored as NULL. The rows built in ValidatesTheRowStrictly hold no
          // such value, so this branch serves to cover each alternative of the variant.
          if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
            stmt.bind(static_cast<int>(i + 1), nullptr);
          } else {
            stmt.bind(static_cast<int>(i + 1), v);
          }
        },
        row[i]);
  }
  stmt.run();
  return db;
}

TEST(ReadFacts, ValidatesTheRowStrictly) {
  using V = trevik::common::SqlValue;
  const std::string good = R"({"parsed": 1, "partial": 2, "failed": 3, "skipped": 4, "unsupported": 5})";
  // The defaults describe a row that reads without error, so each case states just the column it
  // spoils.
  auto row = [&](V counts, V scip_state = std::string("ok"), V published = std::string("t"),
                 V format = std::int64_t{1}) {
    // The five flags are 2, NULL, 0, 1 and 0 in column order. They check that any non-zero number
    // reads as true and that NULL reads as false.
    return std::vector<V>{format,           std::string("g"), std::string("c"), published,
                          std::string("h"), scip_state,       std::int64_t{2},  nullptr,
                          std::int64_t{0},  std::int64_t{1},  std::int64_t{0},  counts};
  };
  const std::string malformed = "trevik_snapshot.syntax_counts is malformed: ";
  struct Case {
    const char* name;
    std::vector<V> row;
    std::string error_prefix;  // empty: reads
    orvello::CoverageCounts counts = {};
  };
  // The first case has two defects and shows that required fields are checked before the counts
  // are parsed. In the last one, members convert loosely: "7" gives 7, 7.9 gives 7, true gives 1,
  // " -3 " gives -3 and -1.5 gives -1, so fractions are cut towards zero. An unknown key is
  // ignored.
  const Case cases[] = {
      {"null state wins over bad counts", row(std::string("not json"), nullptr),
       "trevik_snapshot row is missing required fields"},
      {"published_at and format_version are not read",
       row(good, std::string("ok"), nullptr, std::int64_t{99}),
       "",
       {1, 2, 3, 4, 5}},
      {"not JSON", row(std::string("not json")), malformed},
      {"an array", row(std::string("[1, 2]")), malformed},
      {"a missing key", row(std::string(R"({"parsed": 1, "partial": 2, "failed": 3, "skipped": 4})")),
       malformed},
      {"a null member",
       row(std::string(R"({"parsed": null, "partial": 2, "failed": 3, "skipped": 4, "unsupported": 5})")),
       malformed},
      {"a word",
       row(std::string(R"({"parsed": "x7", "partial": 2, "failed": 3, "skipped": 4, "unsupported": 5})")),
       malformed},
      {"stored as a number", row(std::int64_t{5}), malformed},
      {"stored as null", row(nullptr), malformed},
      {"loose members",
       row(std::string(
           R"({"parsed": "7", "partial": 7.9, "failed": true, "skipped": " -3 ", "unsupported": -1.5, "extra": []})")),
       "",
       {7, 7, 1, -3, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = loose_facts_db(c.row);
    if (c.error_prefix.empty()) {
      const auto facts = orvello::read_snapshot_facts(db);
      EXPECT_EQ(facts.syntax_counts, c.counts);
      EXPECT_TRUE(facts.scip_outlines);      // stored 2
      EXPECT_FALSE(facts.scip_definitions);  // stored null
      EXPECT_TRUE(facts.scip_calls);
      EXPECT_EQ(facts.scip_state, "ok");
      continue;
    }
    // An exception of another type is not caught here and fails the test, so the error type is
    // checked along with its text.
    try {
      orvello::read_snapshot_facts(db);
      ADD_FAILURE() << "no error";
    } catch (const orvello::SnapshotCorruptionError& e) {
      // The text after the prefix describes the particular parse failure. The test asks just that
      // there is some, and that the underlying exception is kept as the cause.
      if (c.error_prefix == malformed) {
        EXPECT_THAT(e.what(), StartsWith(malformed));
        EXPECT_GT(std::string(e.what()).size(), malformed.size());
        EXPECT_NE(e.cause(), nullptr);
      } else {
        EXPECT_EQ(std::string(e.what()), c.error_prefix);
      }
    }
  }
  // The table stays and the row goes. This must be reported as corruption, whereas a database
  // without the table is read as a legacy one.
  auto empty = loose_facts_db(row(good));
  empty.exec("DELETE FROM trevik_snapshot");
  try {
    orvello::read_snapshot_facts(empty);
    ADD_FAILURE() << "no error";
  } catch (const orvello::SnapshotCorruptionError& e) {
    EXPECT_STREQ(e.what(), "trevik_snapshot table exists but has no singleton row");
  }
}

std::vector<std::string> cached_paths() { return detail::legacy_facts_cache().keys(); }

// The cache is shared by the whole test process, so tests that look at its contents clear it first
// or they would see entries from earlier tests.
void clear_cache() { detail::legacy_facts_cache().clear(); }

// Adds converter tables with one non-local reference to a database.
void add_reference_data(const fs::path& path) {
  TempDir dir;
  ConverterIndex index;
  index.documents = {ConverterDocument{
      .relative_path = "a.py",
      .occurrences = {{.range = {0, 0, 1}, .symbol = kSym + "f().", .symbol_roles = READ}}}};
  trevik::test_support::write_converter_db(dir / "c.db", index);
  auto db = Database::open(path);
  auto attach = db.prepare("ATTACH DATABASE ? AS c");
  attach.bind(1, (dir / "c.db").string());
  attach.run();
  // CREATE TABLE AS SELECT copies the columns and rows but not the primary keys, constraints or
  // indexes. The facts must be derivable without them.
  for (const char* table : {"documents", "chunks", "global_symbols", "mentions", "defn_enclosing_ranges"}) {
    db.exec(std::string("CREATE TABLE ") + table + " AS SELECT * FROM c." + table);
  }
  db.exec("DETACH DATABASE c");
}

TEST(LegacyFacts, DerivedOncePerFileAndNeverForMemoryDatabases) {
  clear_cache();
  TempDir dir;
  const fs::path path = dir / "legacy.db";
  // This leaves a database without tables at the path, so the first read finds neither a facts
  // table nor converter rows.
  Database::open(path).close();
  auto db = Database::open(path);
  const orvello::SnapshotFacts legacy{.scip_state = "legacy"};
  EXPECT_EQ(orvello::read_snapshot_facts(db), legacy);
  EXPECT_EQ(cached_paths(), (std::vector<std::string>{path.string()}));
  // The data is added through a second connection while the first stays open, so the file now
  // differs from what was cached for it.
  add_reference_data(path);
  EXPECT_EQ(orvello::read_snapshot_facts(db), legacy);  // cached, not derived again
  clear_cache();
  // With the entry gone, the same connection derives the facts again and finds the reference added
  // above.
  EXPECT_TRUE(orvello::read_snapshot_facts(db).scip_references);

  auto memory = Database::open(":memory:");
  EXPECT_EQ(orvello::read_snapshot_facts(memory), legacy);
  memory.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, relative_path TEXT)");
  memory.exec("CREATE TABLE chunks (id INTEGER PRIMARY KEY, document_id INTEGER, occurrences BLOB)");
  memory.exec("CREATE TABLE defn_enclosing_ranges (id INTEGER PRIMARY KEY, document_id INTEGER)");
  memory.exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, relationships BLOB)");
  // An empty blob is not NULL in SQLite, and this is enough for the types flag.
  memory.exec("INSERT INTO global_symbols (relationships) VALUES (X'')");
  // The tables were added after the first read of this connection. Seeing them without clearing
  // the cache shows that the earlier answer was not kept.
  EXPECT_TRUE(orvello::read_snapshot_facts(memory).scip_types);
  // The one entry left is legacy.db. In-memory databases have no path that could tell them apart
  // in the cache.
  EXPECT_EQ(cached_paths().size(), 1u);

  // A syntax database without a facts table is legacy too.
  auto syntax_only = Database::open(dir / "syntax.db");
  syntax_only.exec(orvello::SYNTAX_SCHEMA);
  syntax_only.exec("DROP TABLE trevik_snapshot");
  EXPECT_EQ(orvello::read_snapshot_facts(syntax_only), legacy);
}

TEST(LegacyFacts, FailedDerivationIsNotCached) {
  clear_cache();
  TempDir dir;
  add_reference_data(dir / "bad.db");
  auto db = Database::open(dir / "bad.db");
  db.exec("UPDATE chunks SET occurrences = X'00'");
  EXPECT_THROW(orvello::read_snapshot_facts(db), trevik::plinwick::OccurrenceDecodeError);
  // A failed read leaves no entry, so a later read of the same file has to derive the facts again.
  EXPECT_TRUE(cached_paths().empty());
}

TEST(LegacyFacts, CacheEvictsTheLeastRecentlyUsedBeyond64) {
  TempDir dir;
  std::vector<fs::path> paths;
  // 65 files are one more than the cache holds, so reading each of them once forces exactly one
  // eviction.
  for (int i = 0; i < 65; ++i) {
    paths.push_back(dir / ("s" + std::to_string(i) + ".db"));
    Database::open(paths.back()).close();
  }
  // Each read opens a new connection, so a hit depends on the path and not on the connection
  // object.
  auto read = [](const fs::path& p) {
    auto db = Database::open(p);
    orvello::read_snapshot_facts(db);
  };
  auto cached = [](const fs::path& p) {
    const auto keys = cached_paths();
    return std::find(keys.begin(), keys.end(), p.string()) != keys.end();
  };

  clear_cache();
  // s0 is the oldest entry when the 65th file arrives, so it goes and s1 stays.
  for (const auto& p : paths) read(p);
  EXPECT_FALSE(cached(paths[0]));
  EXPECT_TRUE(cached(paths[1]));
  EXPECT_EQ(cached_paths().size(), 64u);

  clear_cache();
  // This fills the cache exactly, with s0 oldest. Reading s0 again makes s1 the oldest, so adding
  // s64 must evict s1. Eviction by insertion order would drop s0 instead.
  for (int i = 0; i < 64; ++i) read(paths[i]);
  read(paths[0]);  // a hit refreshes the entry
  read(paths[64]);
  EXPECT_TRUE(cached(paths[0]));
  EXPECT_FALSE(cached(paths[1]));
}

TEST(LegacyFacts, ConcurrentReadersGetConsistentFacts) {
  clear_cache();
  TempDir dir;
  std::vector<fs::path> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(dir / ("t" + std::to_string(i) + ".db"));
    Database::open(paths.back()).close();
    // Files with an odd index get a reference and the even ones stay empty, so the right answer
    // follows from the index alone.
    if (i % 2) add_reference_data(paths.back());
  }
  std::vector<std::thread> threads;
  // The threads just count mismatches, and the assertion is made once after they have all been
  // joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Each thread starts at a different file and steps through all six, so the files are read
        // both for the first time and from the cache by several threads. For t = 1 and round = 2
        // the index is 3, which is odd, so references are expected.
        const auto& p = paths[(t + round) % paths.size()];
        auto db = Database::open(p);
        const bool refs = orvello::read_snapshot_facts(db).scip_references;
        if (refs != (((t + round) % paths.size()) % 2 == 1)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 120 reads of six files must leave six entries, one for each path.
  EXPECT_EQ(cached_paths().size(), paths.size());
}

}  // namespace

// Whether a finished snapshot can stand for a new one turns on its syntax
// rows being the built ones: every column and row id but the SCIP flags.
TEST(SameSyntaxRows, ComparesEveryBuiltColumnAndRowIdButNotTheScipFlags) {
  struct Case {
    const char* label;
    const char* change;  // applied to the copy `b`
    bool same;
  };
  // The hash case needs a comparison that treats NULL and a value as different, which a plain SQL
  // "=" does not. The row id cases change no declared column, so comparing column values alone
  // would miss them.
  const Case cases[] = {
      {"identical", "", true},
      {"SCIP flags only", "UPDATE b.syntax_files SET scip_outline = 1, scip_definition = 1", true},
      {"a file's state", "UPDATE b.syntax_files SET state = 'partial' WHERE file_path = 'a.py'", false},
      {"a file's hash from NULL", "UPDATE b.syntax_files SET file_hash = 'x' WHERE file_path = 'a.py'",
       false},
      {"a symbol's last column", "UPDATE b.syntax_symbols SET selection_end_character = 6", false},
      {"a symbol's row id", "UPDATE b.syntax_symbols SET rowid = rowid + 100", false},
      {"a file's row id", "UPDATE b.syntax_files SET rowid = rowid + 100 WHERE file_path = 'b.py'", false},
      {"an extra file",
       "INSERT INTO b.syntax_files (file_path, in_scope, state) VALUES ('c.py', 1, 'parsed')", false},
      {"a file less", "DELETE FROM b.syntax_files WHERE file_path = 'b.py'", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_syntax_db(dir / "a.db", {{"a.py", 1, "parsed"}, {"b.py", 0, "skipped"}});
    // The file is copied after write_syntax_db has closed its connection, so both databases start
    // with the same rows and row ids.
    fs::copy_file(dir / "a.db", dir / "b.db");
    auto db = Database::open(dir / "a.db");
    db.exec("ATTACH DATABASE '" + (dir / "b.db").string() + "' AS b");
    db.exec(c.change);
    EXPECT_EQ(orvello::same_syntax_rows(db, "main", "b"), c.same) << c.label;
    // The comparison is repeated with the sides swapped, because a check in one direction could
    // miss a row that exists on the other side alone, as with the extra or the deleted file.
    EXPECT_EQ(orvello::same_syntax_rows(db, "b", "main"), c.same) << c.label;
  }
}
