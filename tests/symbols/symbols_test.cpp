/*
 * Checks the path from a symbol string to the answer for a name typed by a user. The first tests
 * parse single strings into package, parents, leaf name and kind. The next ones fill small
 * global_symbols tables and call resolve, which takes an exact row if there is one and otherwise
 * looks the name up by dotted path in a name map built from the table. The remaining tests work on
 * that map directly and on the cache that keeps one map for each database file, including eviction
 * and use from several threads.
 */
#include "symbols/symbols.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <unordered_set>

#include "support/errors.hpp"
#include "support/temp_repo.hpp"

namespace trevik::symbols {
namespace {

using K = DescriptorKind;
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- grammar

struct ParseCase {
  std::string symbol;
  std::optional<ParsedSymbol> expected;
  // Compared only when the symbol parses, so the cases that expect no result leave it empty.
  std::string dotted = "";
};

// Only the third of the four space-separated header fields, the package, survives parsing. For "s
// m pkg v T#m(+1).(p)" the descriptors T#, m(+1). and (p) give parents T and m and the leaf p, the
// +1 is dropped, and the dotted path is pkg.T.m.p.
TEST(ParseSymbolTest, Grammar) {
  // Each single space ends a field, so "s  m p x." has an empty second field and m as its package.
  // Inside backticks a doubled backtick stands for one, which makes four in a row the name of a
  // single backtick and two an empty name. A descriptor without its closing suffix, such as the y
  // in "x/y", fails the whole parse. The last case passes its length of 12 because a plain literal
  // would end at the zero byte.
  const std::vector<ParseCase> cases = {
      {"local 7", std::nullopt},
      {"a b c", std::nullopt},
      {"a b c d ", std::nullopt},
      {"a b c d x", std::nullopt},
      {"a b c d x/y", std::nullopt},
      {"a b pkg d x/y.", ParsedSymbol{"pkg", "y", K::TERM, {"x"}}, "pkg.x.y"},
      {"s m pkg v T#m(+1).(p)", ParsedSymbol{"pkg", "p", K::PARAMETER, {"T", "m"}}, "pkg.T.m.p"},
      {"s m pkg v T#m().", ParsedSymbol{"pkg", "m", K::METHOD, {"T"}}, "pkg.T.m"},
      {"s m pkg v T#m()", std::nullopt},
      {"s m pkg v T#m(.", std::nullopt},
      {"s m pkg v T#[U]", ParsedSymbol{"pkg", "U", K::TYPE_PARAMETER, {"T"}}, "pkg.T.U"},
      {"s m pkg v T#(U]", std::nullopt},
      {"s m pkg v `lib/util.ts`/f().", ParsedSymbol{"pkg", "f", K::METHOD, {"lib/util.ts"}},
       "pkg.lib/util.ts.f"},
      {"s m pkg v `a b`#", ParsedSymbol{"pkg", "a b", K::TYPE, {}}, "pkg.a b"},
      {"s  m p x.", ParsedSymbol{"m", "x", K::TERM, {}}, "m.x"},
      {"s m . . x.", ParsedSymbol{".", "x", K::TERM, {}}, "..x"},
      {"s m p v ``#", ParsedSymbol{"p", "", K::TYPE, {}}, "p."},
      {"s m p v ````#", ParsedSymbol{"p", "`", K::TYPE, {}}, "p.`"},
      {"s m p v `ab#", std::nullopt},
      {"s m p v x/!.", std::nullopt},
      {"s m p v ns/M:", ParsedSymbol{"p", "M", K::META, {"ns"}}, "p.ns.M"},
      {"s m p v a$-+_9/b#c.", ParsedSymbol{"p", "c", K::TERM, {"a$-+_9", "b"}}, "p.a$-+_9.b.c"},
      {"s m p v x\t.", std::nullopt},
      {"s m p v ()", std::nullopt},
      {"s m p v (a", std::nullopt},
      {"s m p v ", std::nullopt},
      {"", std::nullopt},
      {std::string("s m p v a\0b.", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const auto parsed = parse_symbol(c.symbol);
    EXPECT_EQ(parsed, c.expected);
    if (parsed && c.expected) {
      EXPECT_EQ(parsed->dotted_path(), c.dotted);
    }
  }
}

TEST(ParseSymbolTest, RecordsAreValuesWithAHash) {
  const auto a = parse_symbol("s m p v A#f().");
  // Package, parents, name and kind are the same as in the first symbol, so the two records have
  // to be equal and, for use as keys, hash alike.
  const auto b = parse_symbol("t n p w A#f(x).");  // scheme, manager, version, disambiguator dropped
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<ParsedSymbol>{}(*a), std::hash<ParsedSymbol>{}(*b));
  // The missing parentheses turn the method f into a term, and that alone makes the records
  // differ.
  EXPECT_NE(*a, *parse_symbol("s m p v A#f."));  // kind differs
}

TEST(ReadNameTest, IdentifiersAndEscapedNames) {
  using R = std::optional<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(detail::read_name("abc/", 0), (R{{"abc", 3}}));
  // The result pairs the name with the index just after it. Reading starts at the backtick at
  // index 1, the doubled one at 3 and 4 becomes a single character, the closing one is at 6, so
  // the end is 7.
  EXPECT_EQ(detail::read_name("x`a``b`/", 1), (R{{"a`b", 7}}));
  EXPECT_EQ(detail::read_name("abc", 3), R{});
  // A start at or beyond the end of the text gives no name and must not read out of range.
  EXPECT_EQ(detail::read_name("abc", 9), R{});
  EXPECT_EQ(detail::read_name("/abc", 0), R{});
  // An escaped name that is never closed is no name, rather than one that runs to the end of the
  // text.
  EXPECT_EQ(detail::read_name("`abc", 0), R{});
}

TEST(DescriptorKindTest, TextValuesEqualNames) {
  const std::vector<std::pair<K, std::string>> members = {
      {K::NAMESPACE, "NAMESPACE"}, {K::TYPE, "TYPE"},           {K::TERM, "TERM"},
      {K::METHOD, "METHOD"},       {K::PARAMETER, "PARAMETER"}, {K::TYPE_PARAMETER, "TYPE_PARAMETER"},
      {K::META, "META"},
  };
  for (const auto& [kind, text] : members) {
    EXPECT_EQ(to_string(kind), text);
    EXPECT_EQ(descriptor_kind_from_string(text), kind);
    // A kind can be compared with text directly, without converting either side first.
    EXPECT_TRUE(kind == text);
  }
  EXPECT_FALSE(K::TYPE == "TERM");
  // The match is exact: other case, missing underscore, empty text and a trailing space are all
  // refused with an exception instead of falling back to some kind.
  for (const std::string bad : {"type", "TypeParameter", "", "TYPE "}) {
    EXPECT_THROW(descriptor_kind_from_string(bad), common::ValueError) << bad;
  }
}

// ------------------------------------------------------------- resolution

// A database with a global_symbols table holding `symbols` in order.
common::Database symbol_db(const std::filesystem::path& path, const Strings& symbols) {
  auto db = common::Database::open(path);
  db.exec("CREATE TABLE global_symbols (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL)");
  // SQLite hands out rising ids here, so table order equals the order of the vector. The tests on
  // ties and on bucket order depend on that.
  for (const auto& s : symbols) db.prepare("INSERT INTO global_symbols (symbol) VALUES (?)").bind(1, s).run();
  return db;
}

// Gives the message of the error that resolve raises for an unknown name, so that tests can
// compare the wording.
std::string resolve_error(common::Database& db, const std::string& query) {
  return test_support::raised_message<SymbolNotFoundError>([&] { resolve(db, query); },
                                                           "SymbolNotFoundError");
}

// Keeps the order of the candidates, since the callers check sorting as well as content.
Strings symbols_of(const std::vector<Candidate>& candidates) {
  Strings out;
  for (const auto& c : candidates) out.push_back(c.symbol);
  return out;
}

class ResolveTest : public ::testing::Test {
 protected:
  // The cache outlives a single test, so it is emptied on both sides: tests that count or list its
  // entries would otherwise see files of earlier tests.
  void SetUp() override { detail::clear_name_map_cache(); }
  void TearDown() override { detail::clear_name_map_cache(); }
  test_support::TempDir dir_;
};

// This path is pkg.mod.Greeter.greet and the next one pkg.mod.MyGreeter.greet. As plain text both
// end in "Greeter.greet", so only a match that starts at a dot can tell them apart.
const std::string GREET = "scip-python python pkg 1.0 mod/Greeter#greet().";
const std::string MY_GREET = "scip-python python pkg 1.0 mod/MyGreeter#greet().";
const std::string PARAM = "scip-python python pkg 1.0 mod/Greeter#greet().(name)";
const std::string TPARAM = "scip-python python pkg 1.0 mod/Box#[T]";

TEST_F(ResolveTest, ExactDottedAndBareNames) {
  // The last two rows do not parse as global symbols. They are there to show that such rows do not
  // disturb the lookup of the others.
  auto db = symbol_db(dir_ / "a.db", {MY_GREET, GREET, PARAM, TPARAM, "local 3", "garbage"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {GREET, GREET},  // exact row, returned unchanged
      {PARAM, PARAM},  // exact rows resolve whatever their kind
      {TPARAM, TPARAM},
      {"Greeter.greet", GREET},  // segment boundary: MyGreeter.greet does not end in ".Greeter.greet"
      {"MyGreeter.greet", MY_GREET},
      {"pkg.mod.Greeter.greet", GREET},  // the whole dotted path
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(resolve(db, query), expected) << query;
    // A resolved symbol is itself an exact row, so resolving it again must give it back. Callers
    // can pass on either form.
    EXPECT_EQ(resolve(db, resolve(db, query)), expected) << query;
  }
  // Greeter occurs only as a parent inside other symbols and has no row of its own, so it cannot
  // be resolved.
  EXPECT_THAT(resolve_error(db, "Greeter"), ::testing::HasSubstr("no symbol named 'Greeter'"));
}

TEST_F(ResolveTest, AmbiguityIsSortedByDottedPath) {
  // MyGreeter is stored first but sorts after Greeter, so the expected order cannot come from the
  // table.
  auto db = symbol_db(dir_ / "a.db", {MY_GREET, GREET});
  try {
    resolve(db, "greet");
    FAIL();
  } catch (const AmbiguousSymbolError& e) {
    EXPECT_EQ(std::string(e.what()), "'greet' is ambiguous (2 matches)");
    EXPECT_EQ(e.type_name(), "AmbiguousSymbolError");
    EXPECT_EQ(e.query(), "greet");
    EXPECT_EQ(e.total(), 2u);
    EXPECT_EQ(symbols_of(e.candidates()), (Strings{GREET, MY_GREET}));
    EXPECT_EQ(e.candidates()[0],
              (Candidate{.symbol = GREET, .dotted_path = "pkg.mod.Greeter.greet", .kind = K::METHOD}));
  }
}

TEST_F(ResolveTest, EqualDottedPathsKeepTableOrder) {
  const std::string method = "s m p v C#run().";
  const std::string term = "s m p v C#run.";
  // Method and term differ only in their suffix and share the path p.C.run, so even the full
  // dotted path is ambiguous. The sort has to be stable for the table order to survive.
  auto db = symbol_db(dir_ / "a.db", {method, term});
  try {
    resolve(db, "p.C.run");
    FAIL();
  } catch (const AmbiguousSymbolError& e) {
    EXPECT_EQ(e.total(), 2u);
    EXPECT_EQ(symbols_of(e.candidates()), (Strings{method, term}));
  }
}

TEST_F(ResolveTest, ElevenMatchesCarryTheFirstTenSorted) {
  Strings symbols;
  // The letters run from k down to a, the reverse of the sorted order. Cutting to ten before
  // sorting would keep k and lose a; sorting first keeps a to j and drops k, while the total still
  // counts all eleven.
  for (char c : std::string("kjihgfedcba")) symbols.push_back(std::string("s m p v ") + c + "#run().");
  auto db = symbol_db(dir_ / "a.db", symbols);
  try {
    resolve(db, "run");
    FAIL();
  } catch (const AmbiguousSymbolError& e) {
    EXPECT_EQ(std::string(e.what()), "'run' is ambiguous (11 matches)");
    EXPECT_EQ(e.total(), 11u);
    ASSERT_EQ(e.candidates().size(), CANDIDATE_LIMIT);
    EXPECT_EQ(e.candidates().front().dotted_path, "p.a.run");
    EXPECT_EQ(e.candidates().back().dotted_path, "p.j.run");
  }
}

TEST_F(ResolveTest, FullScanFindsEscapedFileNames) {
  const std::string file = "scip-typescript npm pkg 1.0 src/`util.ts`/";
  auto db = symbol_db(dir_ / "a.db", {file, "scip-typescript npm pkg 1.0 src/`util.ts`/helper()."});
  // The text after the last dot is "ts", but the symbol's leaf name is the whole "util.ts", so the
  // lookup by last segment finds nothing and the search over all paths has to answer.
  EXPECT_EQ(resolve(db, "util.ts"), file);
  EXPECT_EQ(resolve(db, "src.util.ts"), file);
}

TEST_F(ResolveTest, TypeScriptMembersByTheModuleTheirFileIsImportedAs) {
  // scip-typescript names a file with its extension (`util.ts`), while code
  // names its members through the module (util.aborted).
  const std::string aborted = "scip-typescript npm pkg 1.0 src/core/`util.ts`/aborted().";
  const std::string parse = "scip-typescript npm pkg 1.0 src/`schemas.tsx`/Obj#parse().";
  const std::string mini_parse = "scip-typescript npm pkg 1.0 src/mini/`schemas.mts`/Obj#parse().";
  const std::string python = "scip-python python pkg 1.0 `tools.py`/run().";
  auto db = symbol_db(dir_ / "a.db", {aborted, parse, mini_parse, python});
  // Folders in front of the module narrow the match: "mini.schemas.Obj.parse" fits only the file
  // under mini. The form that includes the extension works too, because it matches the path as
  // written.
  const std::vector<std::pair<std::string, std::string>> found = {
      {"util.aborted", aborted},
      {"core.util.aborted", aborted},
      {"util.ts.aborted", aborted},
      {"mini.schemas.Obj.parse", mini_parse},
  };
  for (const auto& [query, expected] : found) EXPECT_EQ(resolve(db, query), expected) << query;
  try {
    // Without a folder the module name schemas fits both schemas.tsx and schemas.mts, so the query
    // is ambiguous.
    resolve(db, "schemas.Obj.parse");
    FAIL();
  } catch (const AmbiguousSymbolError& e) {
    // Sorted by their dotted paths as written.
    EXPECT_EQ(symbols_of(e.candidates()), (Strings{mini_parse, parse}));
  }
  // Only TypeScript and JavaScript files lose their extension, and only the
  // whole module name counts.
  for (const std::string query : {"tools.run", "til.aborted", "other.aborted", "util.abort"}) {
    EXPECT_EQ(resolve_error(db, query), "no symbol named '" + query + "' in this index");
  }
  // A name that matches as written is never matched again: the folder util
  // answers alone.
  const std::string in_folder = "scip-typescript npm pkg 1.0 src/util/aborted().";
  auto both = symbol_db(dir_ / "b.db", {aborted, in_folder});
  EXPECT_EQ(resolve(both, "util.aborted"), in_folder);
}

TEST_F(ResolveTest, NotFoundMessages) {
  auto db = symbol_db(dir_ / "a.db", {GREET, PARAM, TPARAM});
  // The first query has the form of a full symbol but names version 2.0 while the table holds 1.0;
  // the hint takes the bare name from the parsed query. "name" and "Box.T" reach only a parameter
  // and a type parameter. A quote inside the name switches the surrounding quotes to double ones.
  // "ame" is just part of "name", so it gets the plain message: the check for parameters respects
  // whole segments too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"scip-python python pkg 2.0 mod/Greeter#greet().",
       "'scip-python python pkg 2.0 mod/Greeter#greet().' looks like a full SCIP symbol string but does "
       "not match anything in this index. SCIP symbols embed the package version, so this is likely "
       "stale or from a different package version -- retry with the bare name 'greet' instead."},
      {"name",
       "'name' matches only parameters or type parameters, which are not resolution targets; pass the "
       "full SCIP symbol string to navigate to one"},
      {"Box.T",
       "'Box.T' matches only parameters or type parameters, which are not resolution targets; pass the "
       "full SCIP symbol string to navigate to one"},
      {"foo", "no symbol named 'foo' in this index"},
      {"it's", "no symbol named \"it's\" in this index"},
      {"ame", "no symbol named 'ame' in this index"},
  };
  for (const auto& [query, message] : cases) EXPECT_EQ(resolve_error(db, query), message);
}

TEST_F(ResolveTest, ASnapshotWithoutSymbolTableHasNoSymbols) {
  // Indexed without SCIP data: no global_symbols table, every name unknown.
  auto db = common::Database::open(dir_ / "empty.db");
  db.exec("CREATE TABLE other (x)");
  EXPECT_EQ(resolve_error(db, "foo"), "no symbol named 'foo' in this index");
  // The missing table gives an empty map, not an exception, so callers need no special case for
  // it.
  EXPECT_TRUE(name_map(db)->empty());
}

TEST(DottedSuffixMatchesTest, CaseInsensitiveComparesLowerCasedPaths) {
  NameMap map;
  map.add("Bar", {.symbol = "s m Pkg v Foo#Bar.", .dotted_path = "Pkg.Foo.Bar", .kind = K::TERM});
  map.add("Ärger", {.symbol = "s m p v `Ärger`.", .dotted_path = "p.Ärger", .kind = K::TERM});
  EXPECT_EQ(dotted_suffix_matches(map, "foo.bar", {.case_sensitive = false}).size(), 1u);
  // Only the stored path is lower-cased, never the query. A caller that wants to ignore case has
  // to lower the query itself, or a capital letter in it makes a match impossible.
  EXPECT_TRUE(dotted_suffix_matches(map, "Foo.Bar", {.case_sensitive = false}).empty());
  EXPECT_TRUE(dotted_suffix_matches(map, "foo.bar").empty());
  EXPECT_EQ(dotted_suffix_matches(map, "Foo.Bar").size(), 1u);
  // Lower-casing must cover letters outside ASCII: the stored path begins its last segment with a
  // capital Ä.
  EXPECT_EQ(dotted_suffix_matches(map, "ärger", {.case_sensitive = false}).size(), 1u);
  EXPECT_TRUE(dotted_suffix_matches(map, "oo.Bar").empty());
}

TEST(DottedSuffixMatchesTest, BucketHitsComeFirstThenTheFullScan) {
  NameMap map;
  const Candidate in_bucket{.symbol = "1", .dotted_path = "p.a.b", .kind = K::TERM};
  const Candidate elsewhere{
      .symbol = "2", .dotted_path = "p.x.a.b", .kind = K::TERM, .source = "tree-sitter"};
  map.add("b", in_bucket);
  map.add("other", elsewhere);  // leaf name does not match its path: only the scan sees it
  // The path p.x.a.b ends in ".a.b" as well, but a hit in the bucket of the last segment, b, stops
  // the search before the other buckets are looked at.
  EXPECT_EQ(dotted_suffix_matches(map, "a.b"), std::vector<Candidate>{in_bucket});
  // Bucket b holds only p.a.b, which does not end in ".x.a.b", so the search goes on to the rest
  // of the map.
  EXPECT_EQ(dotted_suffix_matches(map, "x.a.b"), std::vector<Candidate>{elsewhere});
  EXPECT_EQ(map.size(), 2u);
  std::unordered_set<Candidate> keys{in_bucket, elsewhere, in_bucket};
  // Equal candidates collapse to one key, so the three entries leave two.
  EXPECT_EQ(keys.size(), 2u);
}

TEST(DottedSuffixMatchesTest, ScanOfIrregularCandidatesFindsWhatAWholeScanFinds) {
  // Candidates added out of bucket order, with leaves that hold a dot, that
  // are empty, or that are not their path's last segment.
  const std::vector<std::pair<std::string, std::string>> added = {
      {"b", "p.a.b"},     {"other", "p.x.a.b"}, {"util.ts", "src.util.ts"}, {"", "q.a.b"},
      {"b", "b"},         {"ts", "lib.ts"},     {"other", "z.a.b"},         {"c", "p.a.b.c"},
      {"b", "r.a.b"},     {"c", "x.b.c"},       {"ab", "p.ab"},             {"b", "p.ab.b"},
      {"zz", "m.k.q"},    {"yy", "n.k.q"},      {"zz", "o.k.q"},
  };
  NameMap map;
  std::vector<Candidate> all;
  for (std::size_t i = 0; i < added.size(); ++i) {
    // The symbol is the row number in added, so all[12] below is the candidate made from row 12,
    // and a failure prints which row was found.
    all.push_back({.symbol = std::to_string(i), .dotted_path = added[i].second, .kind = K::TERM});
    map.add(added[i].first, all.back());
  }
  // What the lookup found when it scanned every bucket in map order.
  const auto whole_scan = [&](const std::string& query) {
    const auto hits = [&](const Candidate& c) {
      return c.dotted_path == query || c.dotted_path.ends_with("." + query);
    };
    std::vector<Candidate> found;
    const std::size_t dot = query.rfind('.');
    if (const auto* bucket = map.find(dot == std::string::npos ? query : query.substr(dot + 1))) {
      std::copy_if(bucket->begin(), bucket->end(), std::back_inserter(found), hits);
    }
    if (!found.empty()) return found;
    for (const auto& [leaf, bucket] : map) std::copy_if(bucket.begin(), bucket.end(), std::back_inserter(found), hits);
    return found;
  };
  // Queries that are empty, end in a dot or match nothing are added by hand, since the suffixes
  // taken from the paths below do not cover them.
  std::set<std::string> queries = {"", ".", "a.", "nothing", "x.nothing"};
  for (const auto& [leaf, path] : added) {
    // Takes every suffix that begins at a segment, with and without its leading dot. The path
    // "p.a.b" gives "p.a.b", "a.b", ".a.b", "b" and ".b".
    for (std::size_t start = 0; start != std::string::npos; start = path.find('.', start + 1)) {
      queries.insert(path.substr(start == 0 ? 0 : start + 1));
      queries.insert(path.substr(start));
    }
  }
  for (const std::string& query : queries) EXPECT_EQ(dotted_suffix_matches(map, query), whole_scan(query)) << query;
  // Found outside the bucket of the last segment, in map order (bucket by
  // bucket), not in the order they were added.
  EXPECT_EQ(dotted_suffix_matches(map, "x.a.b"), (std::vector<Candidate>{all[1]}));
  // There is a bucket "ts", but its lib.ts does not fit, so a bucket that exists without a hit
  // must not end the search.
  EXPECT_EQ(dotted_suffix_matches(map, "util.ts"), (std::vector<Candidate>{all[2]}));
  // No bucket is called q. Leaf zz was added before yy, so its bucket comes first with rows 12 and
  // 14, and row 13 follows although it was added before 14.
  EXPECT_EQ(dotted_suffix_matches(map, "k.q"), (std::vector<Candidate>{all[12], all[14], all[13]}));
}

TEST_F(ResolveTest, NameMapsAreCachedPerDatabaseFile) {
  auto db = symbol_db(dir_ / "a.db", {GREET, PARAM, "local 1", MY_GREET, "s m p v Greeter#"});
  const auto map = name_map(db);
  auto again = common::Database::open(dir_ / "a.db", common::Database::Mode::ReadOnly);
  EXPECT_EQ(name_map(again).get(), map.get());  // same file, same entry
  Strings leaves;
  for (const auto& [leaf, bucket] : *map) leaves.push_back(leaf);
  // Leaves keep the order in which they first appeared in the table. The parameter and the local
  // symbol are left out of the map.
  EXPECT_EQ(leaves, (Strings{"greet", "Greeter"}));
  EXPECT_EQ(symbols_of(*map->find("greet")), (Strings{GREET, MY_GREET}));
  EXPECT_EQ(detail::cached_name_map_paths(), Strings{common::main_database_path(db)});

  // An empty map is cached like any other.
  auto empty = symbol_db(dir_ / "b.db", {PARAM});
  const auto empty_map = name_map(empty);
  EXPECT_TRUE(empty_map->empty());
  EXPECT_EQ(name_map(empty).get(), empty_map.get());
  // The map is empty because its only row is a parameter, yet the full symbol still resolves:
  // exact rows are found without the map.
  EXPECT_EQ(resolve(empty, PARAM), PARAM);
  EXPECT_THROW(resolve(empty, "name"), SymbolNotFoundError);
}

TEST_F(ResolveTest, InMemoryDatabasesAreNeverCached) {
  auto db = common::Database::open(":memory:");
  // A symbol column is all that building the map and resolving need; this table has no id.
  db.exec("CREATE TABLE global_symbols (symbol TEXT)");
  db.prepare("INSERT INTO global_symbols VALUES (?)").bind(1, GREET).run();
  EXPECT_EQ(common::main_database_path(db), "");
  const auto first = name_map(db);
  // An in-memory database has no file to tell it from another one, so each call builds a new map.
  // Holding on to first keeps its address from being reused, which makes the comparison of
  // pointers meaningful.
  EXPECT_NE(name_map(db).get(), first.get());
  EXPECT_EQ(*name_map(db), *first);
  EXPECT_EQ(resolve(db, "greet"), GREET);
  EXPECT_TRUE(detail::cached_name_map_paths().empty());
}

TEST_F(ResolveTest, CacheEvictsTheLeastRecentlyUsedFile) {
  std::vector<common::Database> dbs;
  // One database more than the 64 entries the cache keeps.
  for (int i = 0; i <= 64; ++i) dbs.push_back(symbol_db(dir_ / (std::to_string(i) + ".db"), {GREET}));
  std::vector<std::shared_ptr<const NameMap>> maps;
  for (int i = 0; i < 64; ++i) maps.push_back(name_map(dbs[i]));
  EXPECT_EQ(detail::cached_name_map_paths().size(), 64u);
  EXPECT_EQ(name_map(dbs[0]).get(), maps[0].get());  // refreshed: now the most recent
  // Entry 0 was just used again, so entry 1 is now the oldest and has to make room for the 65th
  // file.
  name_map(dbs[64]);
  const Strings keys = detail::cached_name_map_paths();
  ASSERT_EQ(keys.size(), 64u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), common::main_database_path(dbs[1])), 0);
  // The paths are listed from least to most recently used: the new file is last and the refreshed
  // one just before it.
  EXPECT_EQ(keys.back(), common::main_database_path(dbs[64]));
  EXPECT_EQ(keys[keys.size() - 2], common::main_database_path(dbs[0]));
  // The evicted map stays valid for its holder; the next call builds afresh.
  EXPECT_EQ(maps[1]->find("greet")->front().symbol, GREET);
  // The old map is still held in maps, so a rebuilt one cannot land at the same address.
  EXPECT_NE(name_map(dbs[1]).get(), maps[1].get());
}

TEST_F(ResolveTest, ConcurrentResolutionAgreesAcrossThreads) {
  // Written and closed before the threads start; each of them then opens a read-only connection of
  // its own.
  symbol_db(dir_ / "a.db", {MY_GREET, GREET}).close();
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own slot and needs no lock. The results are
  // read after all threads have been joined.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      auto db = common::Database::open(dir_ / "a.db", common::Database::Mode::ReadOnly);
      for (int i = 0; i < 20; ++i) results[t] = resolve(db, "Greeter.greet");
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, GREET);
  // Several threads may find the cache empty at the same moment, but the file must still end up
  // with a single entry.
  EXPECT_EQ(detail::cached_name_map_paths().size(), 1u);
}

}  // namespace
}  // namespace trevik::symbols
