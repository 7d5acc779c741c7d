// The syntax build over a real capture: rows per case, reuse from the
// previous snapshot, the shared-parse hook and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/digest.hpp"
#include "common/interrupt.hpp"
#include "common/parallel.hpp"
#include "common/sqlite.hpp"
#include "orvello/build_internal.hpp"
#include "orvello/finalize_internal.hpp"
#include "orvello/orvello.hpp"
#include "support/runaway_parse.hpp"
#include "support/temp_repo.hpp"

namespace {

namespace fs = std::filesystem;
namespace orvello = trevik::orvello;
namespace syntax = trevik::syntax;
using trevik::common::Database;
using trevik::test_support::GitRepo;
using trevik::test_support::read_file;
using trevik::test_support::TempDir;

const std::string kModule = "class A:\n    def f(self):\n        pass\n";
const std::string kBroken = "def (:\n";
const std::string kLatin1 = "x = '\xe9t\xe9'\n";

struct FileRow {
  std::string path;
  std::optional<std::string> language;
  std::optional<std::string> file_hash;
  std::optional<std::string> parser_identity;
  std::int64_t in_scope;
  std::string state;
  std::optional<std::string> reason;
  bool operator==(const FileRow&) const = default;
};

std::vector<FileRow> file_rows(Database& db) {
  auto stmt = db.prepare(
      "SELECT file_path, language, file_hash, parser_identity, in_scope, state, reason FROM syntax_files "
      "ORDER BY rowid");
  std::vector<FileRow> rows;
  while (stmt.step()) {
    rows.push_back({stmt.column_text(0), stmt.column_optional_text(1), stmt.column_optional_text(2),
                    stmt.column_optional_text(3), stmt.column_int(4), stmt.column_text(5),
                    stmt.column_optional_text(6)});
  }
  return rows;
}

std::int64_t count(Database& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt.step());
  return stmt.column_int(0);
}

// Every row of a table in rowid order, each value as text.
std::vector<std::string> dump_rows(const fs::path& path, const std::string& table) {
  auto db = Database::open_read_only(path);
  auto stmt = db.prepare("SELECT * FROM " + table + " ORDER BY rowid");
  std::vector<std::string> rows;
  while (stmt.step()) {
    std::string row = std::to_string(rows.size());
    for (int i = 0; i < stmt.column_count(); ++i) row += "|" + stmt.column_optional_text(i).value_or("NULL");
    rows.push_back(std::move(row));
  }
  return rows;
}

class SyntaxBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.write("pkg/mod.py", kModule);
    repo_.write("bad.py", kBroken);
    repo_.write("latin.py", kLatin1);
    repo_.write("README", "read me\n");
    repo_.write("big.py", std::string(1048577, '#'));
    repo_.write("node_modules/x.js", "var x;\n");
    fs::create_symlink("pkg/mod.py", repo_.root() / "link.py");
    repo_.add_all();
    repo_.commit("files");
  }

  orvello::SourceManifest capture(const std::string& name) {
    return orvello::capture_sources(repo_.root(), scratch_ / name);
  }

  std::string identity() { return syntax::grammar_identity("python"); }

  // first.db built from the first commit and other.db, its copy changed by
  // the statement `other_change`; then bad.py edited: the capture of that.
  orvello::SourceManifest edit_beside_another_file(const std::string& other_change) {
    orvello::build_orvello(scratch_ / "first.db", capture("one"), {.pool = pool_});
    fs::copy_file(scratch_ / "first.db", scratch_ / "other.db");
    Database::open(scratch_ / "other.db").exec(other_change);
    repo_.write("bad.py", "def ok():\n    pass\n");
    repo_.add_all();
    return capture("two");
  }

  // A build whose hook fails at pkg/mod.py, which it extracts: its bytes are
  // not those `previous` holds.
  void build_failing(const std::string& name, const orvello::SourceManifest& manifest, Database* previous) {
    orvello::SourceManifest changed = manifest;
    for (orvello::CapturedFile& file : changed.files) {
      if (file.file_path != "pkg/mod.py") continue;
      const std::string bytes = kModule + "# changed\n";
      file.source_path = scratch_ / (name + ".mod.py");
      trevik::test_support::write_file(*file.source_path, bytes);
      file.file_hash = trevik::common::sha256_hex(bytes);
    }
    orvello::OnParsed hook = [](const orvello::CapturedFile&, std::string_view, const syntax::Tree&,
                                syntax::ParserPool&) { throw std::runtime_error("stop"); };
    EXPECT_THROW(orvello::build_orvello(
                     scratch_ / name, changed,
                     {.pool = pool_, .previous = previous, .parse_for = {"pkg/mod.py"}, .on_parsed = hook}),
                 std::runtime_error);
  }

  GitRepo repo_;
  TempDir scratch_;
  syntax::ParserPool pool_;
};

TEST_F(SyntaxBuild, WritesOneRowPerEntryAndTheDeclarationsOfExtractedFiles) {
  const auto manifest = capture("one");
  // An earlier file at the database path is replaced.
  trevik::test_support::write_file(scratch_ / "out/syntax.db", "not a database");
  const auto report = orvello::build_orvello(scratch_ / "out/syntax.db", manifest, {.pool = pool_});
  EXPECT_EQ(report, (orvello::SyntaxBuildReport{{1, 1, 1, 1, 1}, 0}));

  auto db = Database::open(scratch_ / "out/syntax.db");
  const auto latin = syntax::extract_file("latin.py", kLatin1, "python", pool_);
  ASSERT_EQ(latin.state, "failed");
  const auto id = identity();
  const std::vector<FileRow> expected = {
      {"README", std::nullopt, std::nullopt, std::nullopt, 1, "unsupported", "unsupported extension"},
      {"bad.py", "python", trevik::common::sha256_hex(kBroken), id, 1, "partial",
       "grammar produced error or missing nodes"},
      {"big.py", "python", std::nullopt, std::nullopt, 1, "skipped", "file exceeds 1 MiB syntax limit"},
      {"latin.py", "python", trevik::common::sha256_hex(kLatin1), id, 1, "failed", latin.reason},
      {"link.py", std::nullopt, std::nullopt, std::nullopt, 0, "skipped", "symlink"},
      {"node_modules/x.js", std::nullopt, std::nullopt, std::nullopt, 0, "skipped", "ignored directory"},
      {"pkg/mod.py", "python", trevik::common::sha256_hex(kModule), id, 1, "parsed", std::nullopt},
  };
  EXPECT_EQ(file_rows(db), expected);
  EXPECT_EQ(count(db, "SELECT SUM(scip_outline + scip_definition) FROM syntax_files"), 0);

  const auto extracted = syntax::extract_file("pkg/mod.py", kModule, "python", pool_);
  ASSERT_FALSE(extracted.symbols.empty());
  EXPECT_EQ(orvello::file_symbols(db, "pkg/mod.py"), extracted.symbols);
  EXPECT_EQ(
      count(db, "SELECT COUNT(*) FROM syntax_symbols WHERE file_path <> 'pkg/mod.py'"),
      static_cast<std::int64_t>(syntax::extract_file("bad.py", kBroken, "python", pool_).symbols.size()));
}

TEST_F(SyntaxBuild, ReusesUnchangedFilesFromThePreviousSnapshot) {
  orvello::build_orvello(scratch_ / "first.db", capture("one"), {.pool = pool_});
  const std::string before = read_file(scratch_ / "first.db");

  repo_.write("bad.py", "def ok():\n    pass\n");
  repo_.write("pkg/moved.py", kModule);
  repo_.remove("pkg/mod.py");
  repo_.add_all();
  const auto manifest = capture("two");
  auto previous = Database::open_read_only(scratch_ / "first.db");
  const auto report =
      orvello::build_orvello(scratch_ / "second.db", manifest, {.pool = pool_, .previous = &previous});
  // latin.py is reused (failed); bad.py changed; moved.py has no previous row.
  // The build counts its rows as finalisation would read them back.
  EXPECT_EQ(report,
            (orvello::SyntaxBuildReport{{2, 0, 1, 1, 1}, 1, false, orvello::CoverageCounts{2, 0, 1, 1, 1}}));
  EXPECT_EQ(read_file(scratch_ / "first.db"), before);

  auto second = Database::open(scratch_ / "second.db");
  EXPECT_EQ(report.in_scope_counts, orvello::detail::survey_syntax_files(second).counts);
  EXPECT_EQ(count(second, "SELECT COUNT(*) FROM syntax_files WHERE file_path = 'pkg/mod.py'"), 0);
  EXPECT_EQ(orvello::file_symbols(second, "pkg/moved.py"),
            syntax::extract_file("pkg/moved.py", kModule, "python", pool_).symbols);

  // An unchanged file keeps its rows and ids exactly; the SCIP bits restart at 0.
  second.exec("UPDATE syntax_files SET scip_outline = 1, scip_definition = 1 WHERE file_path = 'latin.py'");
  second.exec(
      "INSERT INTO syntax_symbols VALUES ('syntax:kept', 'latin.py', 'k', 'k', 'TERM', NULL, "
      "0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1)");
  const auto third_report =
      orvello::build_orvello(scratch_ / "third.db", manifest, {.pool = pool_, .previous = &second});
  EXPECT_EQ(third_report, (orvello::SyntaxBuildReport{{2, 0, 1, 1, 1}, 3}));
  auto third = Database::open(scratch_ / "third.db");
  EXPECT_EQ(orvello::file_symbols(third, "latin.py").size(), 1u);
  EXPECT_EQ(orvello::file_symbols(third, "latin.py"), orvello::file_symbols(second, "latin.py"));
  EXPECT_EQ(orvello::file_symbols(third, "pkg/moved.py"), orvello::file_symbols(second, "pkg/moved.py"));
  EXPECT_EQ(file_rows(third), file_rows(second));
  EXPECT_EQ(count(third, "SELECT SUM(scip_outline + scip_definition) FROM syntax_files"), 0);
}

// Rows read ahead stand for the previous snapshot's only when they were read
// from its own file: rows read from another file are left, and the build
// reads the previous snapshot itself.
TEST_F(SyntaxBuild, RowsReadAheadAreTakenOnlyFromThePreviousSnapshotsOwnFile) {
  // The other file claims bad.py is unchanged.
  const auto manifest = edit_beside_another_file("UPDATE syntax_files SET file_hash = '" +
                                                 trevik::common::sha256_hex("def ok():\n    pass\n") +
                                                 "' WHERE file_path = 'bad.py'");
  auto previous = Database::open_read_only(scratch_ / "first.db");
  orvello::build_orvello(scratch_ / "plain.db", manifest, {.pool = pool_, .previous = &previous});
  auto plain = Database::open(scratch_ / "plain.db");

  struct Case {
    const char* label;
    const char* read_from;
  };
  for (const Case& c : {Case{"own file", "first.db"}, Case{"another file", "other.db"}}) {
    SCOPED_TRACE(c.label);
    auto source = Database::open_read_only(scratch_ / c.read_from);
    const std::shared_ptr<const orvello::PreviousRows> ahead = orvello::read_previous_rows(source);
    int asked = 0;
    const std::string out = std::string("ahead-") + c.read_from;
    const auto report = orvello::build_orvello(scratch_ / out, manifest,
                                               {.pool = pool_, .previous = &previous, .previous_rows = [&] {
                                                  ++asked;
                                                  return ahead;
                                                }});
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(report.reused_files, 2);
    auto built = Database::open(scratch_ / out);
    EXPECT_EQ(file_rows(built), file_rows(plain));
    EXPECT_EQ(orvello::file_symbols(built, "bad.py"), orvello::file_symbols(plain, "bad.py"));
  }
}

// A copy of the previous snapshot made as its rows are read ahead is where
// the build starts only when they were read from the previous snapshot's
// own file: the copy of another file is left, and the build copies the
// previous snapshot itself.
TEST_F(SyntaxBuild, CopyMadeAheadIsTakenOnlyOfThePreviousSnapshotsOwnFile) {
  // The other file holds a declaration the previous snapshot does not.
  const auto manifest = edit_beside_another_file(
      "INSERT INTO syntax_symbols VALUES ('syntax:other', 'latin.py', 'o', 'o', 'TERM', NULL, "
      "0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1)");
  auto previous = Database::open_read_only(scratch_ / "first.db");
  orvello::build_orvello(scratch_ / "plain.db", manifest, {.pool = pool_, .previous = &previous});
  auto plain = Database::open(scratch_ / "plain.db");

  struct Case {
    const char* label;
    const char* read_from;
    bool taken;
  };
  for (const Case& c : {Case{"own file", "first.db", true}, Case{"another file", "other.db", false}}) {
    SCOPED_TRACE(c.label);
    const std::filesystem::path copy = scratch_ / (std::string("copy-of-") + c.read_from);
    auto source = Database::open_read_only(scratch_ / c.read_from);
    const std::shared_ptr<const orvello::PreviousRows> ahead = orvello::read_previous_rows(source, copy);
    EXPECT_EQ(ahead->file_copy, copy);
    EXPECT_EQ(read_file(copy), read_file(scratch_ / c.read_from));
    const std::filesystem::path out = scratch_ / (std::string("built-from-") + c.read_from);
    const auto report = orvello::build_orvello(
        out, manifest, {.pool = pool_, .previous = &previous, .previous_rows = [&] { return ahead; }});
    EXPECT_EQ(report.reused_files, 2);
    EXPECT_NE(std::filesystem::exists(copy), c.taken);
    auto built = Database::open(out);
    EXPECT_EQ(file_rows(built), file_rows(plain));
    EXPECT_EQ(orvello::file_symbols(built, "latin.py"), orvello::file_symbols(plain, "latin.py"));
    EXPECT_EQ(orvello::file_symbols(built, "bad.py"), orvello::file_symbols(plain, "bad.py"));
  }
}

// The previous snapshot is copied as a file only when the file holds all of
// it: rows a write-ahead log still holds are copied too.
TEST_F(SyntaxBuild, PreviousRowsStillInAWriteAheadLogAreCopiedToo) {
  const auto manifest = capture("one");
  orvello::build_orvello(scratch_ / "first.db", manifest, {.pool = pool_});
  auto first = Database::open(scratch_ / "first.db");
  first.exec("PRAGMA journal_mode = WAL");
  first.exec("PRAGMA wal_autocheckpoint = 0");
  first.exec(
      "INSERT INTO syntax_symbols VALUES ('syntax:kept', 'latin.py', 'k', 'k', 'TERM', NULL, "
      "0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1)");
  const auto report =
      orvello::build_orvello(scratch_ / "second.db", manifest, {.pool = pool_, .previous = &first});
  EXPECT_EQ(report.reused_files, 3u);
  auto second = Database::open(scratch_ / "second.db");
  EXPECT_EQ(orvello::file_symbols(second, "latin.py").size(), 1u);
  EXPECT_EQ(file_rows(second), file_rows(first));
}

TEST_F(SyntaxBuild, ChangedIdentityOrSkippedPreviousRowIsExtractedAgain) {
  orvello::build_orvello(scratch_ / "first.db", capture("one"), {.pool = pool_});
  {
    auto first = Database::open(scratch_ / "first.db");
    first.exec("UPDATE syntax_files SET parser_identity = 'older grammar' WHERE file_path = 'pkg/mod.py'");
    first.exec("DELETE FROM syntax_symbols WHERE file_path = 'pkg/mod.py'");
    // latin.py as it would have been when it was too large.
    first.exec(
        "UPDATE syntax_files SET state = 'skipped', parser_identity = NULL WHERE file_path = 'latin.py'");
  }
  auto previous = Database::open_read_only(scratch_ / "first.db");
  const auto report =
      orvello::build_orvello(scratch_ / "second.db", capture("two"), {.pool = pool_, .previous = &previous});
  // Only bad.py is reused.
  EXPECT_EQ(report,
            (orvello::SyntaxBuildReport{{1, 1, 1, 1, 1}, 1, false, orvello::CoverageCounts{1, 1, 1, 1, 1}}));
  auto second = Database::open(scratch_ / "second.db");
  EXPECT_EQ(report.in_scope_counts, orvello::detail::survey_syntax_files(second).counts);
  EXPECT_FALSE(orvello::file_symbols(second, "pkg/mod.py").empty());
  EXPECT_EQ(orvello::file_coverage(second, "latin.py").first, "failed");

  // A previous snapshot without syntax tables counts as none.
  auto legacy = Database::open(scratch_ / "legacy.db");
  legacy.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY)");
  EXPECT_EQ(
      orvello::build_orvello(scratch_ / "third.db", capture("three"), {.pool = pool_, .previous = &legacy})
          .reused_files,
      0);
}

TEST_F(SyntaxBuild, UnreadablePreviousSnapshotIsTreatedAsAbsent) {
  trevik::test_support::write_file(scratch_ / "corrupt.db", std::string(8192, 'x'));
  auto previous = Database::open_read_only(scratch_ / "corrupt.db");
  ::testing::internal::CaptureStderr();
  const auto report =
      orvello::build_orvello(scratch_ / "syntax.db", capture("one"), {.pool = pool_, .previous = &previous});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report, (orvello::SyntaxBuildReport{{1, 1, 1, 1, 1}, 0}));
  EXPECT_THAT(err,
              ::testing::StartsWith("warning: previous snapshot cannot be read, building without reuse: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(SyntaxBuild, PreviousDamagedInsideItsSymbolPagesIsBuiltAgainWithoutReuse) {
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "def function_" + std::to_string(i) + "():\n    pass\n";
  repo_.write("many.py", many);
  repo_.add_all();
  repo_.commit("many");
  const auto manifest = capture("one");
  orvello::build_orvello(scratch_ / "fresh.db", manifest, {.pool = pool_});
  fs::copy_file(scratch_ / "fresh.db", scratch_ / "damaged.db");
  // Overwrite the leaf pages of the symbol table only: the file rows that
  // decide reuse still read, and the copy of many.py's symbols meets the damage.
  std::vector<std::int64_t> pages;
  std::int64_t page_size = 0;
  {
    auto db = Database::open(scratch_ / "damaged.db");
    page_size = count(db, "PRAGMA page_size");
    auto stmt = db.prepare("SELECT pageno FROM dbstat WHERE name = 'syntax_symbols' AND pagetype = 'leaf'");
    while (stmt.step()) pages.push_back(stmt.column_int(0));
  }
  ASSERT_GT(pages.size(), 10u);
  std::string bytes = read_file(scratch_ / "damaged.db");
  for (std::int64_t page : pages) {
    bytes.replace((page - 1) * page_size, page_size, page_size, '\xff');
  }
  trevik::test_support::write_file(scratch_ / "damaged.db", bytes);

  auto previous = Database::open_read_only(scratch_ / "damaged.db");
  ::testing::internal::CaptureStderr();
  const auto report =
      orvello::build_orvello(scratch_ / "syntax.db", manifest, {.pool = pool_, .previous = &previous});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.reused_files, 0);
  EXPECT_THAT(err,
              ::testing::StartsWith("warning: previous snapshot cannot be read, building without reuse: "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_NE(sqlite3_get_autocommit(previous.handle()), 0);
  auto fresh = Database::open(scratch_ / "fresh.db");
  auto built = Database::open(scratch_ / "syntax.db");
  EXPECT_EQ(file_rows(built), file_rows(fresh));
  EXPECT_EQ(count(built, "SELECT COUNT(*) FROM syntax_symbols"),
            count(fresh, "SELECT COUNT(*) FROM syntax_symbols"));
  EXPECT_EQ(orvello::file_symbols(built, "many.py"), orvello::file_symbols(fresh, "many.py"));
}

TEST_F(SyntaxBuild, PreviousConnectionIsLeftAsItWas) {
  const auto manifest = capture("one");
  orvello::build_orvello(scratch_ / "first.db", manifest, {.pool = pool_});
  auto previous = Database::open_read_only(scratch_ / "first.db");
  EXPECT_EQ(orvello::build_orvello(scratch_ / "second.db", manifest, {.pool = pool_, .previous = &previous})
                .reused_files,
            3);
  // No read lock is left behind: a writer can change the file at once.
  EXPECT_NE(sqlite3_get_autocommit(previous.handle()), 0);
  {
    auto writer = Database::open(scratch_ / "first.db");
    writer.exec("PRAGMA busy_timeout = 0");
    writer.exec("UPDATE syntax_files SET reason = 'x' WHERE file_path = 'README'");
  }

  // A failed build releases it too.
  build_failing("third.db", manifest, &previous);
  EXPECT_NE(sqlite3_get_autocommit(previous.handle()), 0);

  // A transaction the caller holds stays open.
  previous.exec("BEGIN");
  EXPECT_EQ(orvello::build_orvello(scratch_ / "fourth.db", manifest, {.pool = pool_, .previous = &previous})
                .reused_files,
            3);
  EXPECT_EQ(sqlite3_get_autocommit(previous.handle()), 0);
  previous.exec("COMMIT");
}

struct HookCall {
  std::string path;
  std::string bytes;
  std::string root_type;
  std::uint32_t root_end;
  bool operator==(const HookCall&) const = default;
};

TEST_F(SyntaxBuild, HookGetsBytesAndTreesOfTheNamedFilesItExtracts) {
  const auto manifest = capture("one");
  std::mutex mutex;
  std::vector<HookCall> calls;
  orvello::OnParsed hook = [&](const orvello::CapturedFile& file, std::string_view bytes,
                               const syntax::Tree& tree, syntax::ParserPool&) {
    auto root = tree.root_node();
    EXPECT_EQ(bytes, read_file(*file.source_path));
    std::lock_guard lock(mutex);
    calls.push_back({file.file_path, std::string(bytes), std::string(root.type()), root.end_byte()});
  };
  auto sorted_calls = [&] {
    std::sort(calls.begin(), calls.end(), [](const HookCall& a, const HookCall& b) { return a.path < b.path; });
    return calls;
  };
  const std::set<std::string> wanted = {"pkg/mod.py", "latin.py",          "README",
                                        "big.py",     "node_modules/x.js", "link.py"};
  const std::vector<HookCall> expected = {
      {"latin.py", kLatin1, "module", static_cast<std::uint32_t>(kLatin1.size())},
      {"pkg/mod.py", kModule, "module", static_cast<std::uint32_t>(kModule.size())},
  };
  orvello::build_orvello(scratch_ / "first.db", manifest,
                         {.pool = pool_, .parse_for = wanted, .on_parsed = hook});
  EXPECT_EQ(sorted_calls(), expected);

  // Files whose rows are reused are not parsed, and not handed over.
  calls.clear();
  auto previous = Database::open_read_only(scratch_ / "first.db");
  const auto report =
      orvello::build_orvello(scratch_ / "second.db", manifest,
                             {.pool = pool_, .previous = &previous, .parse_for = wanted, .on_parsed = hook});
  EXPECT_EQ(report.reused_files, 3);
  EXPECT_TRUE(calls.empty());

  // No hook, or nothing named: no call.
  orvello::build_orvello(scratch_ / "third.db", manifest, {.pool = pool_, .parse_for = wanted});
  orvello::build_orvello(scratch_ / "third.db", manifest, {.pool = pool_, .on_parsed = hook});
  EXPECT_TRUE(calls.empty());

  // Bytes that are no longer the captured ones (a file the capture left in
  // the work tree, changed since) are not handed on, extracted or reused.
  const auto mod = std::find_if(manifest.files.begin(), manifest.files.end(),
                                [](const orvello::CapturedFile& f) { return f.file_path == "pkg/mod.py"; });
  trevik::test_support::write_file(*mod->source_path, kModule + "# changed\n");
  orvello::build_orvello(scratch_ / "fourth.db", manifest,
                         {.pool = pool_, .parse_for = wanted, .on_parsed = hook});
  orvello::build_orvello(scratch_ / "fifth.db", manifest,
                         {.pool = pool_, .previous = &previous, .parse_for = wanted, .on_parsed = hook});
  EXPECT_EQ(sorted_calls(), (std::vector<HookCall>{expected[0]}));
}

TEST_F(SyntaxBuild, FailureLeavesOnlyTheEmptySchema) {
  const auto manifest = capture("one");
  struct HookError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  orvello::OnParsed hook = [](const orvello::CapturedFile&, std::string_view, const syntax::Tree&, syntax::ParserPool&) {
    throw HookError("stop");
  };
  EXPECT_THROW(orvello::build_orvello(scratch_ / "syntax.db", manifest,
                                      {.pool = pool_, .parse_for = {"pkg/mod.py"}, .on_parsed = hook}),
               HookError);
  auto db = Database::open(scratch_ / "syntax.db");
  EXPECT_TRUE(orvello::has_syntax_tables(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM syntax_files"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM syntax_symbols"), 0);
}

// type, name, table and statement of every schema object, in schema order.
std::vector<std::string> schema_objects(Database& db) {
  auto stmt = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY rowid");
  std::vector<std::string> out;
  while (stmt.step()) {
    out.push_back(stmt.column_text(0) + "|" + stmt.column_text(1) + "|" + stmt.column_text(2) + "|" +
                  stmt.column_optional_text(3).value_or("NULL"));
  }
  return out;
}

TEST_F(SyntaxBuild, BuiltDatabaseHoldsTheSchemaAsTheScriptCreatesIt) {
  auto fresh = Database::open(":memory:");
  fresh.exec(orvello::SYNTAX_SCHEMA);
  const auto expected = schema_objects(fresh);
  ASSERT_EQ(expected.size(), 8u);

  const auto manifest = capture("one");
  orvello::build_orvello(scratch_ / "first.db", manifest, {.pool = pool_});
  auto previous = Database::open_read_only(scratch_ / "first.db");
  orvello::build_orvello(scratch_ / "second.db", manifest, {.pool = pool_, .previous = &previous});
  for (const char* name : {"first.db", "second.db"}) {
    SCOPED_TRACE(name);
    auto db = Database::open(scratch_ / name);
    EXPECT_EQ(schema_objects(db), expected);
    // Every index holds exactly the rows of its table.
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM syntax_symbols INDEXED BY syntax_symbols_name"),
              count(db, "SELECT COUNT(*) FROM syntax_symbols NOT INDEXED"));
  }

  build_failing("failed.db", manifest, &previous);
  auto failed = Database::open(scratch_ / "failed.db");
  EXPECT_EQ(schema_objects(failed), expected);
}

// The installed grammars with one distribution missing.
class WithoutPython : public syntax::GrammarProvider {
 public:
  std::string package_version(std::string_view package) const override {
    if (package == "tree-sitter-python") throw syntax::PackageNotFoundError(std::string(package));
    return syntax::installed_grammars().package_version(package);
  }
  void load_runtime() const override { syntax::installed_grammars().load_runtime(); }
  const TSLanguage* call_factory(std::string_view module, std::string_view factory) const override {
    return syntax::installed_grammars().call_factory(module, factory);
  }
};

TEST_F(SyntaxBuild, MissingGrammarFailsAtTheFirstCandidateOfItsLanguage) {
  const auto manifest = capture("one");
  WithoutPython provider;
  syntax::ParserPool pool(provider);
  EXPECT_THROW(orvello::build_orvello(scratch_ / "syntax.db", manifest, {.pool = pool}),
               syntax::SyntaxDependencyError);
  auto db = Database::open(scratch_ / "syntax.db");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM syntax_files"), 0);
}

// Many candidates, so that extraction may run ahead of the writer, and a
// few large ones among them, which are extracted first: rows, hook calls and
// the first error still follow manifest order.
class SyntaxBuildManyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 150; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m%03d.%s", i, i % 3 == 0 ? "js" : "py");
      auto declaration = [&](int n) {
        return i % 3 == 0 ? "function f" + std::to_string(n) + "() {}\n"
                          : "def f" + std::to_string(n) + "():\n    return " + std::to_string(n) + "\n";
      };
      std::string body = declaration(i);
      if (i == 10 || i == 75 || i == 140) {
        for (int n = 0; body.size() < 80 * 1024; ++n) body += declaration(1000 * i + n);
      }
      files.emplace_back(name, body);
      paths_.push_back(name);
    }
    repo_.commit_files(files);
    manifest_ = orvello::capture_sources(repo_.root(), scratch_ / "s");
  }

  // A build handing every file to a hook that records its path in `seen`
  // (in path order once the build is done).
  void run(syntax::ParserPool& pool, const fs::path& db, std::vector<std::string>& seen) {
    std::mutex mutex;
    orvello::OnParsed hook = [&](const orvello::CapturedFile& file, std::string_view bytes,
                                 const syntax::Tree& tree, syntax::ParserPool&) {
      EXPECT_EQ(tree.root_node().end_byte(), bytes.size());
      std::lock_guard lock(mutex);
      seen.push_back(file.file_path);
    };
    const std::set<std::string> all(paths_.begin(), paths_.end());
    auto sort_seen = [&] { std::sort(seen.begin(), seen.end()); };
    try {
      orvello::build_orvello(db, manifest_, {.pool = pool, .parse_for = all, .on_parsed = hook});
    } catch (...) {
      sort_seen();
      throw;
    }
    sort_seen();
  }

  // A hook that records the paths it is handed, from any thread.
  struct PathRecorder {
    std::mutex mutex;
    std::vector<std::string> paths;
    orvello::OnParsed hook() {
      return [this](const orvello::CapturedFile& file, std::string_view, const syntax::Tree&,
                    syntax::ParserPool&) {
        std::lock_guard lock(mutex);
        paths.push_back(file.file_path);
      };
    }
    std::vector<std::string> sorted() {
      std::sort(paths.begin(), paths.end());
      return paths;
    }
  };

  GitRepo repo_;
  TempDir scratch_;
  std::vector<std::string> paths_;
  orvello::SourceManifest manifest_;
};

TEST_F(SyntaxBuildManyFiles, RowsFollowManifestOrderAndTheHookSeesEveryFileOnce) {
  syntax::ParserPool pool;
  std::vector<std::string> seen;
  run(pool, scratch_ / "a.db", seen);
  EXPECT_EQ(seen, paths_);
  auto db = Database::open(scratch_ / "a.db");
  std::vector<std::string> rows;
  auto stmt = db.prepare("SELECT file_path FROM syntax_files ORDER BY rowid");
  while (stmt.step()) rows.push_back(stmt.column_text(0));
  EXPECT_EQ(rows, paths_);
  // Rows go in by batches: every value of every row is the file's.
  std::vector<FileRow> expected;
  for (const auto& file : manifest_.files) {
    expected.push_back({file.file_path, file.language, file.file_hash,
                        syntax::grammar_identity(*file.language, pool.provider()), 1, "parsed", std::nullopt});
  }
  EXPECT_EQ(file_rows(db), expected);
  for (const std::size_t i : {0, 10, 37, 74, 75, 111, 140, 148}) {
    const auto& file = manifest_.files[i];
    EXPECT_EQ(
        orvello::file_symbols(db, file.file_path),
        syntax::extract_file(file.file_path, read_file(*file.source_path), *file.language, pool).symbols);
  }
}

// Ctrl-C during the parses ends the build at the entry it reached, not
// after the last file.
TEST_F(SyntaxBuildManyFiles, AnInterruptEndsTheBuildAtTheEntryItReached) {
  syntax::ParserPool pool;
  std::size_t entries_done = 0;
  const auto interrupted_at_entry_20 = [&](std::size_t done, std::size_t) {
    entries_done = done;
    if (done == 20) trevik::common::request_interrupt(SIGINT);
  };
  try {
    orvello::build_orvello(scratch_ / "i.db", manifest_, {.pool = pool, .on_file = interrupted_at_entry_20});
    ADD_FAILURE() << "the build ran to its end";
  } catch (const trevik::common::Interrupted& interrupted) {
    EXPECT_EQ(interrupted.signal_number, SIGINT);
  }
  trevik::common::clear_interrupt();
  EXPECT_EQ(entries_done, 20u);
}

TEST_F(SyntaxBuildManyFiles, FirstErrorIsTheOneAtItsPlaceInTheManifest) {
  // A scratch copy that cannot be read, late in the manifest.
  fs::remove(*manifest_.files[120].source_path);
  syntax::ParserPool pool;
  std::vector<std::string> seen;
  EXPECT_THROW(run(pool, scratch_ / "b.db", seen), trevik::common::OSError);
  // Every file before it was handed over (later ones may have been too, by
  // threads running ahead), and never the file itself.
  ASSERT_GE(seen.size(), 120u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 120),
            std::vector<std::string>(paths_.begin(), paths_.begin() + 120));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), paths_[120]), 0);
  auto db = Database::open(scratch_ / "b.db");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM syntax_files"), 0);

  // A large file after it, extracted first, fails at once: its error, taken
  // ahead of its turn while the build waits for the files before it, still
  // waits for the error of entry 120.
  const std::set<std::string> every(paths_.begin(), paths_.end());
  const orvello::OnParsed fails_on_large = [&](const orvello::CapturedFile& file, std::string_view,
                                               const syntax::Tree&, syntax::ParserPool&) {
    if (file.file_path == paths_[140]) throw std::runtime_error("hook failed on " + file.file_path);
  };
  EXPECT_THROW(orvello::build_orvello(scratch_ / "d.db", manifest_,
                                      {.pool = pool, .parse_for = every, .on_parsed = fails_on_large}),
               trevik::common::OSError);

  // A missing grammar stops the build at the first python file, after the
  // javascript file before it reached the hook; no python file reaches it.
  WithoutPython provider;
  syntax::ParserPool without(provider);
  PathRecorder calls;
  const std::set<std::string> all(paths_.begin(), paths_.end());
  EXPECT_THROW(orvello::build_orvello(scratch_ / "c.db", manifest_,
                                      {.pool = without, .parse_for = all, .on_parsed = calls.hook()}),
               syntax::SyntaxDependencyError);
  const std::vector<std::string> hooked = calls.sorted();
  ASSERT_FALSE(hooked.empty());
  EXPECT_EQ(hooked.front(), "m000.js");
  for (const std::string& path : hooked) EXPECT_TRUE(path.ends_with(".js")) << path;
}

// A large file, extracted first, that is still being extracted when its
// turn comes holds up none of the files after it: they go in meanwhile and
// its rows once it is done, the rows of a build file by file. An error of a
// later file waits for it, and its own error, first in the manifest, is the
// one raised.
TEST_F(SyntaxBuildManyFiles, ALargeFileStillBeingExtractedHoldsUpNoFileAfterIt) {
  if (trevik::common::usable_processors() < 2) GTEST_SKIP() << "extraction runs on the caller's thread";
  syntax::ParserPool pool;
  std::vector<std::string> cold_seen;
  run(pool, scratch_ / "cold.db", cold_seen);
  const std::string large = paths_[75];
  const std::set<std::string> all(paths_.begin(), paths_.end());
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the large file and a later one fail" : "no file fails");
    if (fail) fs::remove(*manifest_.files[120].source_path);
    std::mutex mutex;
    std::condition_variable moved;
    std::size_t reached = 0;
    bool held_up = false;
    // The large file's extraction ends only once the build has reached
    // entry 120.
    orvello::OnParsed hook = [&](const orvello::CapturedFile& file, std::string_view, const syntax::Tree&,
                                 syntax::ParserPool&) {
      if (file.file_path != large) return;
      std::unique_lock lock(mutex);
      held_up = !moved.wait_for(lock, std::chrono::seconds(20), [&] { return reached >= 120; });
      if (fail) throw std::runtime_error("hook failed on " + large);
    };
    orvello::OnFile on_file = [&](std::size_t i, std::size_t) {
      {
        std::lock_guard lock(mutex);
        reached = std::max(reached, i);
      }
      moved.notify_all();
    };
    const fs::path db_path = scratch_ / (fail ? "failed.db" : "passed.db");
    const orvello::BuildOptions options{.pool = pool, .parse_for = all, .on_parsed = hook, .on_file = on_file};
    if (fail) {
      try {
        orvello::build_orvello(db_path, manifest_, options);
        ADD_FAILURE() << "the build did not fail";
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "hook failed on " + large);
      }
      auto db = Database::open(db_path);
      EXPECT_EQ(count(db, "SELECT COUNT(*) FROM syntax_files"), 0);
    } else {
      orvello::build_orvello(db_path, manifest_, options);
      for (const std::string table : {"syntax_files", "syntax_symbols"})
        EXPECT_EQ(dump_rows(db_path, table), dump_rows(scratch_ / "cold.db", table)) << table;
    }
    EXPECT_FALSE(held_up);
  }
}

// Reused files are copied in runs between the files extracted again; every
// row, with its rowid, is what a cold build of the same manifest writes, and
// the hook sees the files extracted again.
TEST_F(SyntaxBuildManyFiles, ReusedRunsGiveTheRowsOfAColdBuild) {
  syntax::ParserPool pool;
  std::vector<std::string> seen;
  run(pool, scratch_ / "first.db", seen);
  std::vector<std::pair<std::string, std::string>> changed;
  for (std::size_t i = 0; i < paths_.size(); i += 7)
    changed.emplace_back(paths_[i], read_file(repo_.root() / paths_[i]) + "\n");
  repo_.commit_files(changed);
  const auto manifest = orvello::capture_sources(repo_.root(), scratch_ / "s2");

  auto previous = Database::open_read_only(scratch_ / "first.db");
  PathRecorder calls;
  const std::set<std::string> all(paths_.begin(), paths_.end());
  const auto reused =
      orvello::build_orvello(scratch_ / "reused.db", manifest,
                             {.pool = pool, .previous = &previous, .parse_for = all, .on_parsed = calls.hook()});
  EXPECT_EQ(reused.reused_files, static_cast<std::int64_t>(paths_.size() - changed.size()));
  std::vector<std::string> extracted;
  for (const auto& [path, bytes] : changed) extracted.push_back(path);
  EXPECT_EQ(calls.sorted(), extracted);
  const auto cold = orvello::build_orvello(scratch_ / "cold.db", manifest, {.pool = pool});
  EXPECT_EQ(reused.counts, cold.counts);

  for (const std::string table : {"syntax_files", "syntax_symbols"}) {
    const auto rows = dump_rows(scratch_ / "reused.db", table);
    EXPECT_GT(rows.size(), 100u) << table;
    EXPECT_EQ(rows, dump_rows(scratch_ / "cold.db", table)) << table;
  }
}

// A build whose previous snapshot holds the syntax tables alone is a copy of
// it with the rows of changed, added and removed paths rewritten: the rows a
// cold build writes in its order, the same schema, no facts row, and the
// hook sees the named files it extracts. A previous snapshot
// with other tables, a SCIP flag set or rows numbered one by one is built
// row by row, to the same rows.
TEST_F(SyntaxBuildManyFiles, UnchangedTreeGivesTheRowsOfAColdBuild) {
  syntax::ParserPool pool;
  std::vector<std::string> seen;
  run(pool, scratch_ / "first.db", seen);
  {
    auto first = Database::open(scratch_ / "first.db");
    first.exec(
        "INSERT INTO trevik_snapshot VALUES (1, 1, 'g', 'c', 'p', 's', 'disabled', 0, 0, 0, 0, 0, '{}')");
  }
  struct Case {
    std::string label;
    std::string change;  // SQL run on a copy of the previous snapshot
    bool copied;
    std::vector<std::string> hooked = {};  // of m001.py and m149.py, those extracted
  };
  const std::vector<Case> cases = {
      {"syntax_tables_alone", "", true},
      {"other_table", "CREATE TABLE documents (id INTEGER)", false},
      {"scip_flag", "UPDATE syntax_files SET scip_outline = 1 WHERE file_path = 'm004.py'", false},
      {"row_ids_one_by_one",
       "CREATE TABLE t AS SELECT * FROM syntax_symbols; DELETE FROM syntax_symbols; "
       "INSERT INTO syntax_symbols SELECT * FROM t; DROP TABLE t",
       false},
      {"path_removed_since",
       "INSERT INTO syntax_files (rowid, file_path, language, file_hash, parser_identity, in_scope, state) "
       "VALUES (96, 'm0001.py', 'python', 'h', 'i', 1, 'parsed'); "
       "INSERT INTO syntax_symbols (rowid, " +
           orvello::SYNTAX_SYMBOL_COLUMNS +
           ") "
           "SELECT (96 << 21) + rowid - (128 << 21), 'x' || symbol, 'm0001.py', name, qualified_name, kind, "
           "NULL, "
           "declaration_start_byte, declaration_end_byte, declaration_start_line, "
           "declaration_start_character, "
           "declaration_end_line, declaration_end_character, selection_start_byte, selection_end_byte, "
           "selection_start_line, selection_start_character, selection_end_line, selection_end_character "
           "FROM syntax_symbols WHERE file_path = 'm001.py'",
       true},
      {"paths_added_since",
       "DELETE FROM syntax_symbols WHERE file_path IN ('m000.js', 'm148.py', 'm149.py'); "
       "DELETE FROM syntax_files WHERE file_path IN ('m000.js', 'm148.py', 'm149.py')",
       true,
       {"m149.py"}},
      {"content_changed_since", "UPDATE syntax_files SET file_hash = 'x' WHERE file_path = 'm007.py'", true},
  };
  const auto cold = orvello::build_orvello(scratch_ / "cold.db", manifest_, {.pool = pool});
  for (const auto& c : cases) {
    const fs::path previous_path = scratch_ / (c.label + ".previous.db");
    fs::copy_file(scratch_ / "first.db", previous_path);
    {
      // A header field no build writes tells a page copy from a row-by-row build.
      auto db = Database::open(previous_path);
      db.exec("PRAGMA user_version = 7");
      if (!c.change.empty()) db.exec(c.change);
    }
    auto previous = Database::open_read_only(previous_path);
    PathRecorder calls;
    const fs::path built = scratch_ / (c.label + ".db");
    const auto report = orvello::build_orvello(
        built, manifest_,
        {.pool = pool, .previous = &previous, .parse_for = {"m001.py", "m149.py"}, .on_parsed = calls.hook()});
    EXPECT_EQ(report.counts, cold.counts) << c.label;
    EXPECT_EQ(calls.sorted(), c.hooked) << c.label;
    for (const std::string table : {"syntax_files", "syntax_symbols", "trevik_snapshot"}) {
      EXPECT_EQ(dump_rows(built, table), dump_rows(scratch_ / "cold.db", table)) << c.label << " " << table;
    }
    auto db = Database::open_read_only(built);
    auto cold_db = Database::open_read_only(scratch_ / "cold.db");
    EXPECT_EQ(schema_objects(db), schema_objects(cold_db)) << c.label;
    EXPECT_EQ(count(db, "PRAGMA user_version"), c.copied ? 7 : 0) << c.label;
  }
}

// A caller that replaces the facts row itself gets the page copy of an
// unchanged snapshot as it is, facts row and all; once a row changes, the
// copy is rewritten to the rows of a cold build without one.
TEST_F(SyntaxBuildManyFiles, AnUnchangedCopyKeepsItsFactsRowForACallerThatReplacesIt) {
  syntax::ParserPool pool;
  std::vector<std::string> seen;
  run(pool, scratch_ / "first.db", seen);
  Database::open(scratch_ / "first.db")
      .exec("INSERT INTO trevik_snapshot VALUES (1, 1, 'g', 'c', 'p', 's', 'disabled', 0, 0, 0, 0, 0, '{}')");
  const auto cold = orvello::build_orvello(scratch_ / "cold.db", manifest_, {.pool = pool});
  struct Case {
    std::string label;
    std::string change;  // SQL run on a copy of the previous snapshot
    fs::path facts_like;
  };
  const std::vector<Case> cases = {
      {"unchanged", "", scratch_ / "first.db"},
      {"content_changed_since", "UPDATE syntax_files SET file_hash = 'x' WHERE file_path = 'm007.py'",
       scratch_ / "cold.db"},
  };
  for (const auto& c : cases) {
    const fs::path previous_path = scratch_ / (c.label + ".previous.db");
    fs::copy_file(scratch_ / "first.db", previous_path);
    if (!c.change.empty()) Database::open(previous_path).exec(c.change);
    auto previous = Database::open_read_only(previous_path);
    const fs::path built = scratch_ / (c.label + ".db");
    const auto report = orvello::build_orvello(
        built, manifest_, {.pool = pool, .previous = &previous, .facts_row_replaced_after = true});
    EXPECT_EQ(report.counts, cold.counts) << c.label;
    EXPECT_TRUE(report.in_scope_counts.has_value()) << c.label;
    for (const std::string table : {"syntax_files", "syntax_symbols"})
      EXPECT_EQ(dump_rows(built, table), dump_rows(scratch_ / "cold.db", table)) << c.label << " " << table;
    EXPECT_EQ(dump_rows(built, "trevik_snapshot"), dump_rows(c.facts_like, "trevik_snapshot")) << c.label;
  }
}

// A caller that can take the rows from a previous snapshot holding more
// than the syntax tables (a SCIP snapshot) gets no database when every row
// the build would write is that snapshot's own, in a file that passed its
// check; in every other case the build writes the rows of a cold build.
TEST_F(SyntaxBuildManyFiles, AScipSnapshotHoldingEveryRowStandsForTheBuild) {
  syntax::ParserPool pool;
  const auto cold = orvello::build_orvello(scratch_ / "cold.db", manifest_, {.pool = pool});
  const std::string scip = "CREATE TABLE documents (id INTEGER); UPDATE syntax_files SET scip_outline = 1; ";
  struct Case {
    std::string label;
    std::string change;  // SQL run on a copy of the cold build
    bool checked;        // what the caller's check of the previous file says
    bool in_previous;
  };
  const std::vector<Case> cases = {
      {"scip_snapshot_unchanged", scip, true, true},
      {"not_checked", scip, false, false},
      {"content_changed_since", scip + "UPDATE syntax_files SET file_hash = 'x' WHERE file_path = 'm007.py'",
       true, false},
      {"path_added_since", scip + "DELETE FROM syntax_files WHERE file_path = 'm149.py'", true, false},
      {"other_syntax_schema", scip + "ALTER TABLE syntax_files ADD COLUMN extra TEXT", true, false},
      {"syntax_tables_alone", "", true, false},  // copied as a file
  };
  for (const auto& c : cases) {
    const fs::path previous_path = scratch_ / (c.label + ".previous.db");
    fs::copy_file(scratch_ / "cold.db", previous_path);
    if (!c.change.empty()) Database::open(previous_path).exec(c.change);
    auto previous = Database::open_read_only(previous_path);
    int sources_read = 0;
    const fs::path built = scratch_ / (c.label + ".db");
    const auto report = orvello::build_orvello(built, manifest_,
                                               {.pool = pool,
                                                .previous = &previous,
                                                .previous_passed_check = [&] { return c.checked; },
                                                .on_sources_read = [&] { ++sources_read; },
                                                .rows_may_stay_in_previous = true});
    EXPECT_EQ(report.rows_in_previous, c.in_previous) << c.label;
    EXPECT_EQ(report.counts, cold.counts) << c.label;
    EXPECT_EQ(sources_read, 1) << c.label;
    EXPECT_EQ(fs::exists(built), !c.in_previous) << c.label;
    if (c.in_previous) {
      // Every file with rows of its own is reused.
      const auto extracted = std::count_if(manifest_.files.begin(), manifest_.files.end(), [](const auto& file) {
        return file.in_scope && file.language && file.source_path;
      });
      EXPECT_EQ(report.reused_files, extracted) << c.label;
      continue;
    }
    for (const std::string table : {"syntax_files", "syntax_symbols"})
      EXPECT_EQ(dump_rows(built, table), dump_rows(scratch_ / "cold.db", table)) << c.label << " " << table;
  }
}

// Once the build says it has read its sources, it reads none again: with
// every scratch copy gone from then on, a cold build, a copy of the previous
// snapshot with rows rewritten and a row-by-row build with reuse still give
// the rows of a cold build, each saying so once. A build that fails at a
// file never says so.
TEST_F(SyntaxBuildManyFiles, NoSourceIsReadAfterTheBuildSaysItIsDone) {
  syntax::ParserPool pool;
  const auto cold = orvello::build_orvello(scratch_ / "cold.db", manifest_, {.pool = pool});
  struct Case {
    std::string label;
    std::string previous_change;  // SQL run on a copy of the cold build; none: no previous snapshot
    bool with_previous;
  };
  const std::vector<Case> cases = {
      {"cold", "", false},
      {"copy_with_rows_rewritten", "UPDATE syntax_files SET file_hash = 'x' WHERE rowid % 3 = 0", true},
      {"row_by_row_with_reuse",
       "CREATE TABLE documents (id INTEGER); UPDATE syntax_files SET file_hash = 'x' WHERE rowid % 3 = 0", true},
  };
  for (const auto& c : cases) {
    const fs::path sources = scratch_ / (c.label + ".sources");
    const orvello::SourceManifest manifest = orvello::capture_sources(repo_.root(), sources);
    std::optional<Database> previous;
    if (c.with_previous) {
      const fs::path previous_path = scratch_ / (c.label + ".previous.db");
      fs::copy_file(scratch_ / "cold.db", previous_path);
      Database::open(previous_path).exec(c.previous_change);
      previous.emplace(Database::open_read_only(previous_path));
    }
    int calls = 0;
    const fs::path built = scratch_ / (c.label + ".db");
    const auto report = orvello::build_orvello(built, manifest,
                                               {.pool = pool,
                                                .previous = previous ? &*previous : nullptr,
                                                .on_sources_read = [&] {
                                                  ++calls;
                                                  fs::remove_all(sources);
                                                }});
    EXPECT_EQ(calls, 1) << c.label;
    EXPECT_EQ(report.reused_files, c.with_previous ? 100 : 0) << c.label;
    EXPECT_EQ(report.counts, cold.counts) << c.label;
    for (const std::string table : {"syntax_files", "syntax_symbols"})
      EXPECT_EQ(dump_rows(built, table), dump_rows(scratch_ / "cold.db", table)) << c.label << " " << table;
  }

  fs::remove(*manifest_.files[120].source_path);
  int calls = 0;
  EXPECT_THROW(orvello::build_orvello(scratch_ / "failed.db", manifest_,
                                      {.pool = pool, .on_sources_read = [&] { ++calls; }}),
               trevik::common::OSError);
  EXPECT_EQ(calls, 0);
}

TEST(SyntaxBuildEdges, EmptyManifestAndOutOfScopeOnly) {
  TempDir dir;
  syntax::ParserPool pool;
  EXPECT_EQ(orvello::build_orvello(dir / "a/b/empty.db", {}, {.pool = pool}), orvello::SyntaxBuildReport{});
  auto empty = Database::open(dir / "a/b/empty.db");
  EXPECT_EQ(count(empty, "SELECT COUNT(*) FROM syntax_files"), 0);

  const orvello::SourceManifest manifest{
      {{"sub", std::nullopt, std::nullopt, std::nullopt, false, "submodule"},
       {"link.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink"}},
      "digest"};
  EXPECT_EQ(orvello::build_orvello(dir / "out.db", manifest, {.pool = pool}), orvello::SyntaxBuildReport{});
  auto db = Database::open(dir / "out.db");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM syntax_files WHERE in_scope = 0 AND state = 'skipped'"), 2);
}

// Declarations go in through statements of several rows: every count around
// their sizes gives each file its declarations, in order, under the ids of a
// row at a time.
TEST(SyntaxBuildEdges, EveryDeclarationCountGivesTheRowsOfOneAtATime) {
  GitRepo repo;
  const std::vector<std::size_t> counts = {1, 2, 3, 7, 31, 32, 33, 64, 95};
  for (const std::size_t n : counts) {
    std::string module;
    for (std::size_t k = 0; k < n; ++k) module += "def f" + std::to_string(k) + "():\n    pass\n";
    repo.write("m" + std::to_string(n) + ".py", module);
  }
  repo.add_all();
  repo.commit("files");
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch / "capture");
  syntax::ParserPool pool;
  orvello::build_orvello(scratch / "out.db", manifest, {.pool = pool});
  auto db = Database::open(scratch / "out.db");
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& file = manifest.files[i];
    SCOPED_TRACE(file.file_path);
    const auto extracted =
        syntax::extract_file(file.file_path, read_file(repo.root() / file.file_path), "python", pool);
    EXPECT_EQ(extracted.symbols.size(), std::stoul(file.file_path.substr(1)));
    EXPECT_EQ(orvello::file_symbols(db, file.file_path), extracted.symbols);
    auto ids = db.prepare("SELECT rowid FROM syntax_symbols WHERE file_path = ? ORDER BY rowid");
    ids.bind(1, file.file_path);
    std::vector<std::int64_t> got, expected;
    while (ids.step()) got.push_back(ids.column_int(0));
    for (std::size_t k = 0; k < extracted.symbols.size(); ++k)
      expected.push_back(orvello::detail::symbol_row_id(orvello::detail::file_row_id(i), k));
    EXPECT_EQ(got, expected);
  }
}

TEST(SyntaxBuildEdges, ARunawayParseIsAFailedFileAndTheBuildGoesOn) {
  GitRepo repo;
  const std::string good = "export const ok = () => <div/>;\n";
  repo.write("ui/app.tsx", trevik::test_support::RUNAWAY_TSX_SOURCE);
  repo.write("ui/ok.tsx", good);
  repo.add_all();
  repo.commit("files");
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch / "capture");
  syntax::ParserPool pool(syntax::installed_grammars(), std::chrono::milliseconds(200));
  std::mutex mutex;
  std::vector<std::string> hooked;
  orvello::OnParsed hook = [&](const orvello::CapturedFile& file, std::string_view, const syntax::Tree&,
                               syntax::ParserPool&) {
    std::lock_guard lock(mutex);
    hooked.push_back(file.file_path);
  };
  const std::set<std::string> wanted = {"ui/app.tsx", "ui/ok.tsx"};
  orvello::build_orvello(scratch / "first.db", manifest,
                         {.pool = pool, .parse_for = wanted, .on_parsed = hook});
  auto first = Database::open_read_only(scratch / "first.db");
  const std::string identity = syntax::grammar_identity("tsx");
  const std::vector<FileRow> expected = {
      {"ui/app.tsx", "tsx", trevik::common::sha256_hex(trevik::test_support::RUNAWAY_TSX_SOURCE), identity, 1,
       "failed",
       "parse of 206 bytes gave up after " + std::to_string(200 * syntax::parse_cpu_budget_factor()) +
           " ms of CPU time"},
      {"ui/ok.tsx", "tsx", trevik::common::sha256_hex(good), identity, 1, "parsed", std::nullopt},
  };
  EXPECT_EQ(file_rows(first), expected);
  // The hook gets no tree for the file that gave up; reused, neither file
  // is parsed again.
  EXPECT_EQ(hooked, std::vector<std::string>{"ui/ok.tsx"});
  hooked.clear();
  orvello::build_orvello(scratch / "second.db", manifest,
                         {.pool = pool, .previous = &first, .parse_for = wanted, .on_parsed = hook});
  auto second = Database::open_read_only(scratch / "second.db");
  EXPECT_EQ(file_rows(second), expected);
  EXPECT_TRUE(hooked.empty());
}

// What one extracted file holds on to: rows always; its bytes and tree only
// when the caller keeps them; after an error (here the hook's), nothing but
// the error, so that a failed file waiting for the caller to take it holds
// no tree.
TEST(SyntaxBuildEdges, AnExtractedFileHoldsItsTreeOnlyWhenKeptAndNothingAfterAnError) {
  GitRepo repo;
  repo.write("mod.py", kModule);
  repo.add_all();
  repo.commit("files");
  TempDir scratch;
  const auto manifest = orvello::capture_sources(repo.root(), scratch / "capture");
  ASSERT_EQ(manifest.files.size(), 1u);
  syntax::ParserPool pool;
  const orvello::OnParsed quiet = [](const orvello::CapturedFile&, std::string_view, const syntax::Tree&,
                                     syntax::ParserPool&) {};
  const orvello::OnParsed throwing = [](const orvello::CapturedFile&, std::string_view, const syntax::Tree&,
                                        syntax::ParserPool&) { throw std::runtime_error("hook failed"); };
  const struct {
    const char* label;
    bool keep_tree;
    const orvello::OnParsed* hook;
    bool failed, rows, tree_and_bytes;
  } cases[] = {
      {"dropped", false, &quiet, false, true, false},
      {"kept", true, nullptr, false, true, true},
      {"hook threw", false, &throwing, true, false, false},
      {"hook threw, kept", true, &throwing, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = orvello::detail::extract_one(manifest.files[0], pool, c.keep_tree, c.hook);
    EXPECT_EQ(static_cast<bool>(out.error), c.failed);
    if (out.error) {
      EXPECT_THROW(std::rethrow_exception(out.error), std::runtime_error);
    }
    ASSERT_EQ(out.parsed.has_value(), c.rows);
    if (out.parsed) {
      EXPECT_EQ(out.parsed->state, "parsed");
      EXPECT_EQ(out.parsed->tree.has_value(), c.tree_and_bytes);
    }
    EXPECT_EQ(out.bytes, c.tree_and_bytes ? kModule : "");
  }
}

}  // namespace
