// Symbol search over converter databases written as the SCIP converter
// writes them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "quessa/quessa.hpp"
#include "support/converter_db.hpp"
#include "support/temp_repo.hpp"

namespace trevik::quessa {
namespace {

namespace fs = std::filesystem;
using symbols::Candidate;
using symbols::DescriptorKind;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "scip-python python pkg 1.0 <descriptors>".
std::string sym(const std::string& descriptors, const std::string& version = "1.0") {
  // Two calls that differ only in the version give distinct symbols with one dotted path, since
  // the path holds the package name but not the version.
  return "scip-python python pkg " + version + " " + descriptors;
}

// Lines are zero-based as in SCIP; a hit reports them one higher, so 10 to 20 comes back as 11 to
// 21.
struct Def {
  std::string symbol;
  int start_line = 0;
  int end_line = 0;
};

struct Doc {
  std::string path;
  std::vector<Def> definitions;
  std::vector<std::string> references{};  // symbols only referenced here
};

// A snapshot whose documents define and reference the given symbols; each
// definition's enclosing range becomes a defn_enclosing_ranges row.
fs::path write_snapshot(const fs::path& path, const std::vector<Doc>& docs) {
  test_support::ConverterIndex index;
  for (const Doc& doc : docs) {
    test_support::ConverterDocument document{.relative_path = doc.path};
    // Each occurrence in a document gets a column of its own, so definitions that share a line
    // still have distinct ranges.
    int column = 0;
    for (const Def& def : doc.definitions) {
      // Three numbers are a range within one line, four can span lines. Role 1 marks the
      // definition.
      document.occurrences.push_back({.range = {def.start_line, column, column + 1},
                                      .symbol = def.symbol,
                                      .symbol_roles = 1,
                                      .enclosing_range = {def.start_line, 0, def.end_line, 1}});
      ++column;
    }
    for (const std::string& symbol : doc.references) {
      // No definition role and no enclosing range: the symbol gets into the symbol table but has
      // no range for a search to report.
      document.occurrences.push_back(
          {.range = {900, column, column + 1}, .symbol = symbol, .symbol_roles = 8});
      ++column;
    }
    index.documents.push_back(std::move(document));
  }
  test_support::write_converter_db(path, index);
  return path;
}

std::vector<std::string> paths_of(const std::vector<SymbolHit>& hits) {
  std::vector<std::string> out;
  for (const SymbolHit& hit : hits)
    out.push_back(hit.dotted_path + " " + std::string(symbols::to_string(hit.kind)));
  return out;
}

class QuessaTest : public ::testing::Test {
 protected:
  // The cache belongs to the process, so entries left by another test would change the counts and
  // evictions checked here; it is emptied on both sides.
  void SetUp() override { detail::clear_lower_map_cache(); }
  void TearDown() override { detail::clear_lower_map_cache(); }
  common::Database open(const fs::path& path) { return common::Database::open_read_only(path); }
  TempDir dir_;
};

TEST_F(QuessaTest, WorkedExampleRanksTheGluedTypeFirst) {
  // The query leaves user, config and loaded. The neighbours user and config glue to userconfig,
  // which names the type; Loader is no hit because loaded is a different word. The package name
  // pkg leads each dotted path.
  const fs::path db = write_snapshot(dir_ / "s.db", {{"app/config.py",
                                                      {{sym("`app`/config/"), 0, 40},
                                                       {sym("`app`/user."), 3, 3},
                                                       {sym("`app`/UserConfig#"), 10, 20},
                                                       {sym("`app`/Loader#"), 30, 35}}}});
  common::Database conn = open(db);
  EXPECT_THAT(search_symbols(conn, "where is the user config loaded"),
              ElementsAre(SymbolHit{"app/config.py", 11, 21, "pkg.app.UserConfig", DescriptorKind::TYPE},
                          SymbolHit{"app/config.py", 4, 4, "pkg.app.user", DescriptorKind::TERM},
                          SymbolHit{"app/config.py", 1, 41, "pkg.app.config", DescriptorKind::NAMESPACE}));
}

TEST(ExtractTokens, SplitsStripsLowersAndDrops) {
  struct Case {
    const char* query;
    std::vector<std::string> tokens;
  };
  // Edge dots are stripped before the length check, so ...x... drops out while pkg.mod keeps its
  // inner dot. The letter U+00EF ends a token: the first word breaks into na and ve, both under
  // three characters, while the second gives abc and def. Repeats are found after lowering and
  // keep the first position.
  const Case cases[] = {
      {"where is the user config loaded", {"user", "config", "loaded"}},
      {"Config then CONFIG and config", {"config", "then"}},
      {"..pkg.Mod.. ...x... .. .", {"pkg.mod"}},
      {"na\u00efve abc\u00efdef", {"abc", "def"}},
      {"$scope+plus a-b-c foo_bar 123 ab", {"$scope+plus", "a-b-c", "foo_bar", "123"}},
      {"the and for with that this what where when why who which from into are was can not all any its "
       "has have how does you your",
       {}},
      {"THE Where YoUr", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(extract_tokens(c.query), c.tokens);
  }
}

TEST_F(QuessaTest, QueryWithoutTokensNeverTouchesTheConnection) {
  common::Database empty = common::Database::open(":memory:");
  // is, it and ok have two letters each and the dots strip to nothing, so no token is left.
  EXPECT_THAT(search_symbols(empty, "is it ok? .. ..."), IsEmpty());
  // A snapshot without SCIP tables has no symbols to search.
  EXPECT_THAT(search_symbols(empty, "config"), IsEmpty());
}

TEST_F(QuessaTest, GluedPairsComeFromNeighboursOfTheFilteredList) {
  // ConfigUser and the escaped leaf x.userconfig are decoys: they turn up only if a pair is glued
  // that must not be.
  const fs::path db = write_snapshot(dir_ / "s.db", {{"a.py",
                                                      {{sym("`m`/UserConfig#"), 0, 1},
                                                       {sym("`m`/ConfigUser#"), 2, 3},
                                                       {sym("`m`/`x.userconfig`#"), 4, 5},
                                                       {sym("`m`/user."), 6, 7},
                                                       {sym("`m`/config."), 8, 9}}}});
  common::Database conn = open(db);
  // "of" is too short, so user and config are neighbours; the repeated
  // "user" adds no second pair, so ConfigUser is never glued.
  EXPECT_THAT(paths_of(search_symbols(conn, "user of config user")),
              ElementsAre("pkg.m.UserConfig TYPE", "pkg.m.user TERM", "pkg.m.config TERM"));
  // A dotted token takes part in no pair: "x.user" + "config" would name the
  // leaf x.userconfig.
  EXPECT_THAT(paths_of(search_symbols(conn, "x.user config")), ElementsAre("pkg.m.config TERM"));
  // A dotted token matches by dotted-path suffix, whatever the case.
  EXPECT_THAT(paths_of(search_symbols(conn, "M.USERCONFIG")), ElementsAre("pkg.m.UserConfig TYPE"));
}

TEST_F(QuessaTest, EqualScoresRankByKindThenLengthThenCodePoints) {
  // All nine leaves read widget once lowered, so they score alike and the tie rules decide. Kind
  // comes before length: the method's pkg.m.C.widget is longer than the term's pkg.m.widget but
  // ranks ahead. Among the types, b comes before q by code point and the long path comes last.
  const fs::path db = write_snapshot(dir_ / "s.db", {{"w.py",
                                                      {{sym("`m`/widget:"), 0, 0},
                                                       {sym("`m`/widget/"), 1, 1},
                                                       {sym("`m`/widget."), 2, 2},
                                                       {sym("`m`/C#widget()."), 3, 3},
                                                       {sym("`longer`/widget#"), 4, 4},
                                                       {sym("`\u00e9`/widget#"), 5, 5},
                                                       {sym("`q`/Widget#", "2.0"), 6, 6},
                                                       {sym("`b`/widget#"), 7, 7},
                                                       {sym("`q`/Widget#", "1.0"), 8, 8}}}});
  common::Database conn = open(db);
  const std::vector<SymbolHit> hits = search_symbols(conn, "widget", 20);
  EXPECT_THAT(paths_of(hits),
              ElementsAre("pkg.b.widget TYPE", "pkg.q.Widget TYPE", "pkg.q.Widget TYPE",
                          "pkg.\u00e9.widget TYPE", "pkg.longer.widget TYPE", "pkg.m.C.widget METHOD",
                          "pkg.m.widget TERM", "pkg.m.widget NAMESPACE", "pkg.m.widget META"));
  // Equal in every key: the order in which they were scored, which is the
  // order in which the name map read its rows.
  std::vector<std::string> rows;
  // The row order of the writer is read back instead of assumed, so the test holds whichever
  // version comes first.
  for (common::Statement stmt = conn.prepare("SELECT symbol FROM global_symbols"); stmt.step();) {
    rows.push_back(stmt.column_text(0));
  }
  const bool one_first = std::find(rows.begin(), rows.end(), sym("`q`/Widget#", "1.0")) <
                         std::find(rows.begin(), rows.end(), sym("`q`/Widget#", "2.0"));

  ASSERT_EQ(hits.size(), 9u);
  EXPECT_EQ(hits[1].start_line, one_first ? 9 : 7);
  EXPECT_EQ(hits[2].start_line, one_first ? 7 : 9);
}

TEST_F(QuessaTest, DefinitionComesFromTheLowestRangeId) {
  const std::string target = sym("`m`/Target#");
  // late.py is written first, so its range has the lower id and wins although early.py has the
  // smaller lines and the earlier path. A symbol defined twice gives one hit.
  const fs::path db = write_snapshot(
      dir_ / "s.db",
      {{"late.py", {{target, 50, 60}}}, {"early.py", {{target, 2, 3}, {sym("`m`/target."), 0, 0}}}});
  common::Database conn = open(db);
  EXPECT_THAT(search_symbols(conn, "target"),
              ElementsAre(SymbolHit{"late.py", 51, 61, "pkg.m.Target", DescriptorKind::TYPE},
                          SymbolHit{"early.py", 1, 1, "pkg.m.target", DescriptorKind::TERM}));
}

TEST_F(QuessaTest, OnlyTheFirst200RankedCandidatesAreProbed) {
  // With 199 referenced types the term is candidate 200 and still probed; with 200 it is candidate
  // 201 and falls outside, leaving no hits at all.
  for (int referenced : {199, 200}) {
    SCOPED_TRACE(referenced);
    Doc doc{"a.py", {{sym("`m`/item."), 1, 2}}};
    for (int i = 0; i < referenced; ++i) doc.references.push_back(sym("`n" + std::to_string(i) + "`/item#"));
    // A file of its own per round, since maps are cached by path.
    const fs::path db = write_snapshot(dir_ / ("cap" + std::to_string(referenced) + ".db"), {doc});
    common::Database conn = open(db);
    // Every type outranks the one defined term; none of them has a range.
    const std::vector<SymbolHit> hits = search_symbols(conn, "item");
    if (referenced < 200) {
      EXPECT_THAT(paths_of(hits), ElementsAre("pkg.m.item TERM"));
    } else {
      EXPECT_THAT(hits, IsEmpty());
    }
  }
}

TEST_F(QuessaTest, LimitBoundsTheHits) {
  Doc doc{"a.py", {}};
  // Starting at 1000 keeps the paths equally long, so code points alone order them and m1000 comes
  // first.
  for (int i = 0; i < 250; ++i)
    doc.definitions.push_back({sym("`m" + std::to_string(1000 + i) + "`/thing#"), i, i});
  common::Database conn = open(write_snapshot(dir_ / "s.db", {doc}));
  // All 250 match, but the cap on probed candidates holds the result to 200 even under a higher
  // limit.
  EXPECT_EQ(search_symbols(conn, "thing", 300).size(), 200u);
  EXPECT_THAT(paths_of(search_symbols(conn, "thing", 1)), ElementsAre("pkg.m1000.thing TYPE"));
  EXPECT_THAT(search_symbols(conn, "thing", 0), IsEmpty());
  EXPECT_THAT(search_symbols(conn, "thing", -3), IsEmpty());
  EXPECT_EQ(search_symbols(conn, "thing").size(), static_cast<std::size_t>(SYMBOL_TOP_K));
}

TEST_F(QuessaTest, MapsAreCachedPerFileWithLeastRecentlyUsedEviction) {
  // 65 files of one content: the cache tells them apart by path alone.
  std::vector<fs::path> paths{write_snapshot(dir_ / "s0.db", {{"a.py", {{sym("`m`/Thing#"), 0, 0}}}})};
  for (int i = 1; i < 65; ++i) {
    paths.push_back(dir_ / ("s" + std::to_string(i) + ".db"));
    fs::copy_file(paths[0], paths.back());
  }
  // Two connections to one file share its entry.
  common::Database first = open(paths[0]);
  common::Database again = open(paths[0]);
  // Compares pointers, not contents: the second connection gets the very map built for the first.
  EXPECT_EQ(detail::lower_map(first), detail::lower_map(again));
  // Files 1 to 63 join file 0 and bring the cache to its bound of 64.
  for (int i = 1; i < 64; ++i) {
    common::Database conn = open(paths[i]);
    EXPECT_EQ(search_symbols(conn, "thing").size(), 1u);
  }
  ASSERT_EQ(detail::cached_lower_map_paths().size(), 64u);
  // A hit refreshes paths[0]; the 65th file then evicts paths[1].
  EXPECT_EQ(search_symbols(first, "thing").size(), 1u);
  common::Database last = open(paths[64]);
  EXPECT_EQ(search_symbols(last, "thing").size(), 1u);
  const std::vector<std::string> cached = detail::cached_lower_map_paths();
  ASSERT_EQ(cached.size(), 64u);
  // Keys are spelled as the database reports its own path, which may differ from the path the test
  // opened, so the lookup goes through main_database_path.
  EXPECT_EQ(std::count(cached.begin(), cached.end(), common::main_database_path(first)), 1);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), common::main_database_path(last)), 1);
  common::Database evicted = open(paths[1]);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), common::main_database_path(evicted)), 0);
}

TEST_F(QuessaTest, InMemoryDatabasesAreNeverCached) {
  const fs::path db = write_snapshot(dir_ / "s.db", {{"a.py", {{sym("`m`/Thing#"), 0, 0}}}});
  common::Database memory = common::Database::open(":memory:");
  // Copies the symbol table alone into memory: the name map needs no other.
  memory.prepare("ATTACH DATABASE ? AS snap").bind(1, db.string()).run();
  memory.exec("CREATE TABLE global_symbols AS SELECT * FROM snap.global_symbols");
  const auto one = detail::lower_map(memory);
  const auto two = detail::lower_map(memory);
  // Both maps are alive here, so different pointers prove that the second call built a new one.
  EXPECT_NE(one, two);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_THAT(detail::cached_lower_map_paths(), IsEmpty());
}

TEST_F(QuessaTest, MissingDefinitionTablesFailAfterTheMapIsCached) {
  const fs::path db = write_snapshot(dir_ / "s.db", {{"a.py", {{sym("`m`/Thing#"), 0, 0}}}});
  {
    common::Database writable = common::Database::open(db);
    writable.exec("DROP TABLE defn_enclosing_ranges");
  }
  common::Database conn = open(db);
  // Missing definition tables are an error, unlike missing symbol tables, which give an empty
  // answer.
  EXPECT_THROW(search_symbols(conn, "thing"), common::SqliteError);
  EXPECT_EQ(detail::cached_lower_map_paths().size(), 1u);
  // The second search starts from the cached map and must fail the same way, not turn into an
  // empty answer.
  EXPECT_THROW(search_symbols(conn, "thing"), common::SqliteError);
}

TEST_F(QuessaTest, LowerMapSharesTheNameMapsCandidates) {
  const fs::path db = write_snapshot(
      dir_ / "s.db",
      {{"a.py", {{sym("`m`/Config#"), 0, 0}, {sym("`m`/x/"), 1, 1}, {sym("`m`/config."), 2, 2}}}});
  common::Database conn = open(db);
  const auto names = symbols::name_map(conn);
  const auto lower = detail::lower_map(conn);
  // find takes the lowered key as it is and does no lowering itself. Config and config share this
  // bucket; the third definition, x, lands elsewhere.
  const LowerMap::Bucket* bucket = lower->find("config");
  ASSERT_NE(bucket, nullptr);
  ASSERT_EQ(bucket->size(), 2u);
  // The records are the name map's own, joined in name-map order.
  EXPECT_EQ((*bucket)[0].candidate, &names->find("Config")->front());
  EXPECT_EQ((*bucket)[1].candidate, &names->find("config")->front());
  EXPECT_EQ((*bucket)[0].candidate->dotted_path, "pkg.m.Config");
  EXPECT_EQ(lower->find("Config"), nullptr);
}

// Leaf names in several cases and scripts, nested and escaped, so that both
// the bucket lookup and the scan of every bucket are exercised.
std::vector<Doc> varied_snapshot() {
  // The escaped dotted.Name is one leaf with a dot inside, so a dotted query can meet a leaf as
  // well as a path; the nested symbols supply longer paths.
  std::vector<std::string> symbols = {
      sym("`app.core`/Config#"),
      sym("`app.core`/Config#load()."),
      sym("`app.core`/config."),
      sym("`app`/CONFIG/"),
      sym("`app`/Stra\u00dfe#"),
      sym("`app`/stra\u00dfe#Load()."),
      sym("`app`/\u0130stanbul#"),
      sym("`lib`/`dotted.Name`#"),
      sym("`lib`/Name#"),
      sym("`lib`/Name#inner."),
      sym("`lib`/Outer#Inner#Name()."),
      sym("`lib`/meta:"),
      sym("`x`/Load#"),
      sym("`x`/y/LOAD."),
      sym("`x`/y/z/Loader#"),
  };
  Doc doc{"v.py", {}};
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    doc.definitions.push_back({symbols[i], static_cast<int>(i), static_cast<int>(i)});
  }
  return {doc};
}

TEST_F(QuessaTest, DottedSuffixRuleEqualsTheSymbolLibrarysOnLowerCasedPaths) {
  const fs::path db = write_snapshot(dir_ / "v.db", varied_snapshot());
  common::Database conn = open(db);
  const auto names = symbols::name_map(conn);
  // The symbol library's rule runs on a name map with lower-cased keys.
  symbols::NameMap lowered;
  for (const auto& [leaf, bucket] : *names) {
    for (const Candidate& c : bucket) lowered.add(common::lower(leaf), c);
  }
  const auto lower = detail::lower_map(conn);
  // Edge cases among them: ore.config starts inside the segment core, .config starts with a dot,
  // dotted.name can be a whole escaped leaf, and i plus U+0307 is the lower case of U+0130.
  const char* queries[] = {"core.config",        "app.core.config", "config.load", "config",
                           "stra\u00dfe.load",   "y.load",          "z.loader",    "name",
                           "dotted.name",        "lib.dotted.name", "inner.name",  "outer.inner.name",
                           "name.inner",         "pkg.app.config",  "load",        "i\u0307stanbul",
                           "app.i\u0307stanbul", "nothing.here",    "ore.config",  ".config",
                           "lib.meta",           "x.load"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    std::vector<Candidate> ours;
    for (const Candidate* c : lower->dotted_suffix_matches(query)) ours.push_back(*c);
    EXPECT_EQ(ours, symbols::dotted_suffix_matches(lowered, query, {.case_sensitive = false}));
  }
}

TEST_F(QuessaTest, EightThreadsSearchOneSnapshot) {
  const fs::path db = write_snapshot(dir_ / "v.db", varied_snapshot());
  std::vector<SymbolHit> expected;
  {
    common::Database conn = open(db);
    expected = search_symbols(conn, "config load name", 50);
  }
  ASSERT_GE(expected.size(), 5u);
  // Emptied so that the threads start without a map and may all build it at once.
  detail::clear_lower_map_cache();
  // Sized up front: each thread writes its own slot, so no lock is needed and nothing is
  // reallocated.
  std::vector<std::vector<SymbolHit>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the thread runs; the rest is captured by
    // reference and outlives the joins below.
    threads.emplace_back([&, t] {
      common::Database conn = open(db);
      for (int i = 0; i < 20; ++i) results[t] = search_symbols(conn, "config load name", 50);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
  // However many threads built the map, one entry remains for the file.
  EXPECT_EQ(detail::cached_lower_map_paths().size(), 1u);
}

}  // namespace
}  // namespace trevik::quessa
