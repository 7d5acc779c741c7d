#include "zoekt/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/test_path.hpp"
#include "support/temp_repo.hpp"

namespace trevik::zoekt {
namespace {

using test_support::TempDir;

class ZoektSearch : public ::testing::Test {
 protected:
  std::shared_ptr<Shard> shard(const std::string& repo, const std::vector<ShardFile>& files) {
    auto path = dir_ / shard_file_name(repo);
    // Trigrams computed on several threads, as the indexer does.
    write_shard(path, {repo, "c0ffee", "HEAD"}, files, /*parallelism=*/3);
    return std::make_shared<Shard>(path);
  }

  static std::vector<std::string> names(const SearchResult& result) {
    std::vector<std::string> out;
    for (const auto& file : result.files) out.push_back(file.repository + "/" + file.file_name);
    return out;
  }

  TempDir dir_;
};

TEST_F(ZoektSearch, ReportsEachMatchingLineWithItsOffsetsAndFragments) {
  std::string text = "alpha\nbeta gamma beta\n\nlast beta";
  ShardSet shards{shard("r", {{"a.txt", "", text}})};
  auto result = search(parse_query("beta"), shards, {});
  EXPECT_EQ(result.match_count, 3);
  EXPECT_EQ(result.file_count, 1);
  ASSERT_EQ(result.files.size(), 1u);
  const auto& lines = result.files[0].line_matches;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "beta gamma beta");
  EXPECT_EQ(lines[0].line_number, 2);
  EXPECT_EQ(lines[0].line_start, 6);
  EXPECT_EQ(lines[0].line_end, 21);
  EXPECT_EQ(lines[0].fragments, (std::vector<Fragment>{{0, 6, 4}, {11, 17, 4}}));
  EXPECT_EQ(lines[1].line, "last beta");
  EXPECT_EQ(lines[1].line_number, 4);
  EXPECT_EQ(lines[1].fragments, (std::vector<Fragment>{{5, 28, 4}}));
  EXPECT_TRUE(lines[1].before.empty());

  // Overlapping matches of two patterns count once; the earlier one wins.
  auto merged = search(parse_query("beta or eta"), shards, {});
  EXPECT_EQ(merged.match_count, 3);
}

TEST_F(ZoektSearch, OrdersByBestLinesAndSharesTheLineBudget) {
  // Equal lines: the file with more of them ranks first.
  ShardSet shards{
      shard("r", {{"one.txt", "", "x\n"}, {"three.txt", "", "x\nx\nx\n"}, {"two.txt", "", "x\nx\n"}})};
  auto all = search(parse_query("x"), shards, {});
  EXPECT_EQ(names(all), (std::vector<std::string>{"r/three.txt", "r/two.txt", "r/one.txt"}));

  auto two_files = search(parse_query("x"), shards, {.max_doc_display = 2});
  EXPECT_EQ(names(two_files), (std::vector<std::string>{"r/three.txt", "r/two.txt"}));
  EXPECT_EQ(two_files.file_count, 3);
  EXPECT_EQ(two_files.match_count, 6);

  // Every file shows a line before any shows a second.
  auto four_lines = search(parse_query("x"), shards, {.max_match_display = 4});
  ASSERT_EQ(four_lines.files.size(), 3u);
  EXPECT_EQ(four_lines.files[0].line_matches.size(), 2u);
  EXPECT_EQ(four_lines.files[1].line_matches.size(), 1u);
  EXPECT_EQ(four_lines.files[2].line_matches.size(), 1u);
  EXPECT_EQ(four_lines.match_count, 6);
  auto two_lines = search(parse_query("x"), shards, {.max_match_display = 2});
  EXPECT_EQ(names(two_lines), (std::vector<std::string>{"r/three.txt", "r/two.txt"}));

  // One file with 300 matching lines leaves room for the others.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "needle\n";
  ShardSet crowded{shard("c", {{"a.txt", "", "needle\n"}, {"big.txt", "", many}, {"b.txt", "", "needle\n"}})};
  auto shared = search(parse_query("needle"), crowded, {.max_doc_display = 50, .max_match_display = 200});
  EXPECT_EQ(names(shared), (std::vector<std::string>{"c/big.txt", "c/a.txt", "c/b.txt"}));
  EXPECT_EQ(shared.files[0].line_matches.size(), 198u);
  EXPECT_EQ(shared.files[0].line_matches[0].line_number, 1);
  EXPECT_EQ(shared.files[0].line_matches[197].line_number, 198);

  // Over the budget, lines holding every term come first, whatever their
  // file: b.rs's lines with one term wait for a.rs's third line with both.
  ShardSet mixed{shard("m", {{"a.rs", "Rust", "fn go() { stop() }\nfn go() { stop() }\nfn go() { stop() }\n"},
                             {"b.rs", "Rust", "go()\nfn go() { stop() }\ngo()\nstop()\n"}})};
  auto budget = search(parse_query("go stop"), mixed, {.max_match_display = 4});
  ASSERT_EQ(names(budget), (std::vector<std::string>{"m/a.rs", "m/b.rs"}));
  EXPECT_EQ(budget.files[0].line_matches.size(), 3u);
  ASSERT_EQ(budget.files[1].line_matches.size(), 1u);
  EXPECT_EQ(budget.files[1].line_matches[0].line_number, 2);
}

// Lines holding every term, whole words and declarations rank first; a
// file ranks by its best lines, not by how many it has.
TEST_F(ZoektSearch, RanksDefinitionsAndWholeWordsFirst) {
  std::string tests;
  for (int i = 0; i < 30; ++i) tests += "def test_url_for_" + std::to_string(i) + "():\n    url_for_x = 1\n";
  ShardSet shards{shard(
      "r", {{"tests/test_helpers.py", "Python", tests},
            {"app.py", "Python",
             "import flask\n\n    return url_for(endpoint)\n\ndef url_for(endpoint):\n    return endpoint\n"},
            {"helpers.py", "Python", "x = url_for('a')\n"},
            {"notes.txt", "", "def handle():\n    pass\nurl_for is fine\n"}})};

  auto both = search(parse_query("def url_for"), shards, {.max_doc_display = 50, .max_match_display = 200});
  EXPECT_EQ(names(both), (std::vector<std::string>{"r/app.py", "r/tests/test_helpers.py", "r/notes.txt"}));
  const auto& app = both.files[0].line_matches;
  ASSERT_EQ(app.size(), 2u);
  EXPECT_EQ(app[0].line, "def url_for(endpoint):");
  EXPECT_EQ(app[0].line_number, 5);
  EXPECT_EQ(app[0].fragments, (std::vector<Fragment>{{0, 44, 3}, {4, 48, 7}}));
  EXPECT_EQ(app[1].line_number, 3);
  // In the test file, lines with both terms come before lines with one.
  const auto& test_lines = both.files[1].line_matches;
  ASSERT_FALSE(test_lines.empty());
  EXPECT_EQ(test_lines[0].line, "def test_url_for_0():");

  auto word = search(parse_query("url_for"), shards, {});
  EXPECT_EQ(names(word),
            (std::vector<std::string>{"r/app.py", "r/helpers.py", "r/notes.txt", "r/tests/test_helpers.py"}));
  EXPECT_EQ(word.files[0].line_matches[0].line_number, 5);
  EXPECT_EQ(word.files[0].match_count, 2);
  EXPECT_EQ(word.files[3].match_count, 60);
}

// glibc declares its static functions at the top of a file, their
// parameters over several lines, and defines them further down: the
// definition's line comes first, then the prototype's, then the call's.
TEST_F(ZoektSearch, RanksADefinitionAboveItsPrototypeOverSeveralLines) {
  ShardSet shards{shard("r", {{"regcomp.c", "C",
                               "static int parse_dup_op (int elem,\n"
                               "                         int token);\n"
                               "\n"
                               "  n = parse_dup_op (1,\n"
                               "                    2);\n"
                               "\n"
                               "static int\n"
                               "parse_dup_op (int elem,\n"
                               "              int token)\n"
                               "{\n"
                               "  return elem;\n"
                               "}\n"}})};
  auto result = search(parse_query("parse_dup_op"), shards, {});
  ASSERT_EQ(result.files.size(), 1u);
  std::vector<std::int64_t> order;
  for (const auto& line : result.files[0].line_matches) order.push_back(line.line_number);
  EXPECT_EQ(order, (std::vector<std::int64_t>{8, 1, 4}));
}

// A test double defines what the code defines, and its file name sorts
// first: database/sql's "func Commit" listed fakedb_test.go's fake above
// sql.go's Tx.Commit. Ranks are still by best line first: a test's
// definition stands above the code's uses.
TEST_F(ZoektSearch, RanksTheCodeAboveItsTestsAmongEqualBestLines) {
  ShardSet shards{shard(
      "r", {{"sql/fakedb_test.go", "Go",
             "func (tx *fakeTx) Commit() error {\n\treturn nil\n}\n\nfunc use() { tx.Commit(); tx.Commit() }\n"},
            {"sql/sql.go", "Go", "func (tx *Tx) Commit() error {\n\treturn tx.commit()\n}\n"},
            {"sql/tx.go", "Go", "func run(tx *Tx) { tx.Commit() }\n"},
            {"testdata/fake.go", "Go", "func (f *fake) Commit() error { return nil }\n"}})};
  for (const char* query : {"Commit", "func Commit"}) {
    auto result = search(parse_query(query), shards, {});
    EXPECT_EQ(names(result),
              (std::vector<std::string>{"r/sql/sql.go", "r/sql/fakedb_test.go", "r/testdata/fake.go", "r/sql/tx.go"}))
        << query;
  }
}

// Whether a file holds test code is told once and remembered: asked again,
// and of files of every kind, in any order, a shard answers for the file
// asked about.
TEST_F(ZoektSearch, RemembersWhichFilesHoldTestCode) {
  auto s = shard("r", {{"a.go", "", "x\n"},
                       {"a_test.go", "", "x\n"},
                       {"tests/helpers.py", "", "x\n"},
                       {"src/helpers.py", "", "x\n"},
                       {"FooTest.java", "", "x\n"}});
  const auto& entries = s->entries();
  for (int round = 0; round < 2; ++round) {
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      EXPECT_EQ(s->test_code(*entry), common::is_test_path(entry->path)) << entry->path;
    }
  }
  std::set<std::string> tests;
  for (const auto& entry : entries) {
    if (s->test_code(entry)) tests.insert(entry.path);
  }
  EXPECT_EQ(tests, (std::set<std::string>{"a_test.go", "tests/helpers.py", "FooTest.java"}));
  // An entry that is not the shard's own (another shard's, of the same id)
  // is told from its path.
  auto other = shard("o", {{"a.go", "", "x\n"},
                           {"b.go", "", "x\n"},
                           {"c.go", "", "x\n"},
                           {"d_test.go", "", "x\n"},
                           {"e.go", "", "x\n"}});
  for (const auto& entry : other->entries()) {
    EXPECT_EQ(s->test_code(entry), entry.path == "d_test.go") << entry.path;
  }
}

TEST_F(ZoektSearch, AmongEqualLinesTheRarerTermComesFirst) {
  // Every method's "def" and the few uses of the one asked for score alike:
  // the uses, whose term fewer lines hold, come first, then line order.
  std::string task = "class Task\n";
  for (int i = 0; i < 6; ++i) task += "  def helper_" + std::to_string(i) + "\n  end\n";
  task += "  def run_chain(args)\n  end\n  def invoke\n    run_chain(1)\n  end\n  protected :run_chain\nend\n";
  ShardSet shards{shard("r", {{"task.rb", "Ruby", task}})};
  auto result = search(parse_query("def run_chain"), shards, {});
  ASSERT_EQ(result.files.size(), 1u);
  std::vector<std::string> lines;
  for (const auto& line : result.files[0].line_matches) lines.push_back(line.line);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"  def run_chain(args)", "    run_chain(1)", "  protected :run_chain",
                                      "  def helper_0"}));
  EXPECT_EQ(lines.back(), "  def invoke");
  // One term alone: every line holds it, in line order.
  auto def = search(parse_query("def"), shards, {});
  EXPECT_EQ(def.files[0].line_matches[0].line, "  def helper_0");
}

TEST_F(ZoektSearch, LinesHoldingTheSameTermsKeepLineOrderWhateverTheTermsOrder) {
  // Lines 1 and 3 hold the same three terms, in another order: they score
  // alike and are as rare, so line 1 comes first. The terms are held by 2, 6
  // and 2 lines, whose shares summed in the two orders differ in the last bit.
  const std::string text =
      "alpha + beta + gamma\nbeta\ngamma + alpha + beta\nbeta\nbeta\nbeta\n";
  ShardSet shards{shard("r", {{"a.txt", "", text}})};
  auto result = search(parse_query("alpha beta gamma"), shards, {});
  ASSERT_EQ(result.files.size(), 1u);
  const auto& lines = result.files[0].line_matches;
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].line, "alpha + beta + gamma");
  EXPECT_EQ(lines[1].line, "gamma + alpha + beta");
}

TEST_F(ZoektSearch, SharesALargeShardAmongThreadsWithoutLosingFiles) {
  std::vector<ShardFile> files;
  for (int i = 0; i < 3000; ++i) {
    std::string text = "file " + std::to_string(i) + "\n";
    if (i % 7 == 0) text += "needle\n" + std::string(i % 3 == 0 ? "needle\n" : "");
    files.push_back({"f" + std::to_string(100000 + i), "", text});
  }
  ShardSet shards{shard("r", files)};
  auto result = search(parse_query("ne.d.e"), shards, {});
  EXPECT_EQ(result.file_count, 429);         // i = 0, 7, ..., 2996
  EXPECT_EQ(result.match_count, 429 + 143);  // and twice where i is a multiple of 21
  EXPECT_EQ(result.files.front().file_name, "f100000");
  // Every file is considered when no literal narrows the search.
  EXPECT_EQ(result.files_considered, 3000);
  // A thread with nothing left to search takes up the files of a thread
  // that has not finished them: each file is still shown and counted once,
  // in one order, search after search.
  const std::vector<std::string> first = names(result);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 429u);
  for (int run = 0; run < 20; ++run) {
    auto again = search(parse_query("ne.d.e"), shards, {});
    EXPECT_EQ(again.file_count, 429);
    EXPECT_EQ(again.match_count, 429 + 143);
    EXPECT_EQ(again.files_considered, 3000);
    EXPECT_EQ(names(again), first);
  }
}

// Thousands of files in several shards of two repositories are ranked on
// several threads, in the order the rule gives them: best lines, the code
// before its tests, then repository and path.
TEST_F(ZoektSearch, RanksManyFilesOfSeveralShardsInOneOrder) {
  struct Expected {
    std::size_t lines;
    bool test;
    std::string name;
  };
  std::vector<Expected> expected;
  ShardSet shards;
  for (int part = 0; part < 3; ++part) {
    const std::string repo = part == 1 ? "a" : "b";  // the first shard's repository sorts last
    std::vector<ShardFile> files;
    for (int i = 0; i < 1500; ++i) {
      const int n = (i * 7919 + part * 1500) % 4500;  // paths out of order in each shard
      const std::size_t lines = static_cast<std::size_t>(n % 4 + 1);
      const std::string path =
          "d" + std::to_string(n % 10) + "/f" + std::to_string(n) + (n % 3 ? ".go" : "_test.go");
      std::string text;
      for (std::size_t k = 0; k < lines; ++k) text += "needle\n";
      files.push_back({path, "", text});
      expected.push_back({std::min<std::size_t>(lines, 3), n % 3 == 0, repo + "/" + path});
    }
    const auto path = dir_ / ("part" + std::to_string(part) + ".zoekt");
    write_shard(path, {repo, "c0ffee", "HEAD"}, files, /*parallelism=*/1);
    shards.push_back(std::make_shared<Shard>(path));
  }
  std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
    if (a.test != b.test) return b.test;
    if (a.lines != b.lines) return a.lines > b.lines;
    return a.name < b.name;
  });
  std::vector<std::string> want;
  for (const auto& file : expected) want.push_back(file.name);
  EXPECT_EQ(names(search(parse_query("needle"), shards, {})), want);

  // A shard whose trigram index fails to answer fails the search, while
  // the other threads search the other shards.
  const auto damaged = dir_ / "damaged.zoekt";
  std::filesystem::copy_file(dir_ / "part1.zoekt", damaged);
  common::Database::open(damaged, common::Database::Mode::ReadWrite)
      .exec("UPDATE trigram_blocks SET ids = substr(ids, 1, 1)");
  shards[1] = std::make_shared<Shard>(damaged);
  EXPECT_THROW(search(parse_query("needle"), shards, {}), ShardError);
}

TEST_F(ZoektSearch, GivesContextLinesAroundAMatch) {
  ShardSet shards{shard("r", {{"a.txt", "", "one\ntwo\nthree\nfour\nfive"}})};
  auto middle = search(parse_query("three"), shards, {.num_context_lines = 1});
  EXPECT_EQ(middle.files[0].line_matches[0].before, "two\n");
  EXPECT_EQ(middle.files[0].line_matches[0].after, "four\n");
  auto edges = search(parse_query("one or five"), shards, {.num_context_lines = 2});
  const auto& lines = edges.files[0].line_matches;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].before, "");
  EXPECT_EQ(lines[0].after, "two\nthree\n");
  EXPECT_EQ(lines[1].before, "three\nfour\n");
  EXPECT_EQ(lines[1].after, "");
}

TEST_F(ZoektSearch, FileNameQueriesMatchTheName) {
  ShardSet shards{shard("r", {{"src/main.py", "Python", "print(1)\n"}, {"README", "", "x\n"}})};
  auto result = search(parse_query("f:\\.py$"), shards, {});
  ASSERT_EQ(result.files.size(), 1u);
  ASSERT_EQ(result.files[0].line_matches.size(), 1u);
  const auto& line = result.files[0].line_matches[0];
  EXPECT_TRUE(line.file_name);
  EXPECT_EQ(line.line_number, 0);
  EXPECT_EQ(line.line, "src/main.py");
  EXPECT_EQ(line.fragments, (std::vector<Fragment>{{8, 8, 3}}));

  // A file that matches by its name when the query also has content terms
  // shows the name; one that holds the content shows its lines.
  auto either = search(parse_query("f:README or print"), shards, {});
  ASSERT_EQ(either.files.size(), 2u);
  for (const auto& file : either.files) {
    ASSERT_EQ(file.line_matches.size(), 1u) << file.file_name;
    EXPECT_EQ(file.line_matches[0].file_name, file.file_name == "README");
  }
}

// Neither the trigram narrowing nor the plain-string search may change an
// answer: every query gives exactly what running its regexes over every file gives.
TEST_F(ZoektSearch, TrigramNarrowingAgreesWithAFullScan) {
  std::vector<ShardFile> files = {
      {"a", "", "the Parser reads config files\n"},
      {"b", "", "PARSER in capitals; colour and color\n"},
      {"c", "", "foo then something then bar\n"},
      {"d", "", "bar before foo\n"},
      {"e", "", "Émile écrit\nparse_config = 1\n"},
      {"f", "", "abc\nxyz\n"},
      {"g", "", "nothing to see\n"},
      {"h", "", "fo\no bar\n"},
      {"i", "", "say \"hi\" there\n"},
  };
  ShardSet shards{shard("r", files)};
  const char* queries[] = {"parser",           "Parser",        "case:no PARSER", "foo.*bar",
                           "colou?r",          "[Pp]arse_\\w+", "abc|xyz",        "émile",
                           "case:yes Émile",   "\"foo then\"",  "fo\\so",         "-parser config",
                           "(foo or abc) bar", "see$",          "^bar",           "\"say \\\"hi\\\"\""};
  for (const char* text : queries) {
    SCOPED_TRACE(text);
    QueryNode query = parse_query(text);
    std::set<std::string> found;
    auto narrowed = search(query, shards, {});
    for (const auto& file : narrowed.files) found.insert(file.file_name);
    // The scan: the same query with every pattern run as a regex over every file.
    std::function<void(QueryNode&)> strip = [&](QueryNode& node) {
      node.literal.reset();
      if (node.prefilter) {
        auto open = std::make_shared<Prefilter>();
        open->unfiltered = true;
        node.prefilter = open;
      }
      for (auto& child : node.children) strip(child);
    };
    strip(query);
    std::set<std::string> scanned;
    auto full = search(query, shards, {});
    for (const auto& file : full.files) scanned.insert(file.file_name);
    EXPECT_EQ(found, scanned);
    EXPECT_EQ(narrowed.match_count, full.match_count);
    EXPECT_FALSE(scanned.empty());
  }
}

// Which files may match is decided once per set of the query's atoms that
// a file holds: files holding different sets, in any order, are each
// narrowed by their own set, neither lost nor searched in vain.
TEST_F(ZoektSearch, NarrowsEachFileByTheAtomsItHolds) {
  ShardSet shards{shard("r", {{"1", "", "alpha alone\n"},
                              {"2", "", "omega alone\n"},
                              {"3", "", "alpha then omega\n"},
                              {"4", "", "omega then alpha\n"},
                              {"5", "", "neither\n"},
                              {"6", "", "alpha and omega again\n"}})};
  struct Case {
    const char* query;
    std::set<std::string> files;
    std::int64_t considered;
  };
  const Case cases[] = {
      {"alpha.*omega", {"3", "6"}, 3},
      {"alpha|omega", {"1", "2", "3", "4", "6"}, 5},
      {"omega.*alpha", {"4"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const SearchResult result = search(parse_query(c.query), shards, {});
    std::set<std::string> found;
    for (const auto& file : result.files) found.insert(file.file_name);
    EXPECT_EQ(found, c.files);
    EXPECT_EQ(result.files_considered, c.considered);
  }
}

// The plain-string search folds long files a window at a time: matches
// across the windows' seams, next to the bytes just outside the letters'
// range and to non-ASCII bytes, come out as the regex finds them, on the
// right line numbers.
TEST_F(ZoektSearch, PlainStringSearchAgreesWithTheRegexOnLongFiles) {
  const std::vector<std::string> cases = {"return",   "RETURN",   "ReTuRn",
                                          "@return[", "`Return{", "\xc3\x89return"};
  std::string text;
  for (int k = 0; text.size() < 200000; ++k) {
    // Short filler of varying length: matches lie across many of the
    // windows' seams, at varying offsets.
    text += std::string(static_cast<std::size_t>(k * 37 % 11), "ab@[`{Z\xc3\n"[k % 9]);
    text += cases[static_cast<std::size_t>(k) % cases.size()];
    if (k % 5 == 0) text += "returnreturn";  // back to back
  }
  // The line number of the line holding each offset, counted once.
  std::vector<std::int64_t> line_at(text.size() + 1, 1);
  for (std::size_t i = 0; i < text.size(); ++i) line_at[i + 1] = line_at[i] + (text[i] == '\n' ? 1 : 0);
  ShardSet shards{shard("r", {{"long.txt", "", text}})};
  // Needles of one and two bytes, and ones whose occurrences overlap in the
  // filler's runs, as well.
  for (const char* query_text : {"return", "case:yes Return", "case:yes return", "\"@return[\"", "re", "z",
                                 "zz", "case:yes ZZZ", "a@"}) {
    SCOPED_TRACE(query_text);
    QueryNode query = parse_query(query_text);
    ASSERT_TRUE(query.literal.has_value());
    const auto literal = search(query, shards, {});
    query.literal.reset();
    const auto regex = search(query, shards, {});
    ASSERT_EQ(literal.files.size(), 1u);
    ASSERT_EQ(regex.files.size(), 1u);
    EXPECT_GT(literal.match_count, 30);
    EXPECT_EQ(literal.match_count, regex.match_count);
    EXPECT_EQ(literal.files[0].line_matches, regex.files[0].line_matches);
    for (const auto& line : literal.files[0].line_matches)
      EXPECT_EQ(line.line_number, line_at[static_cast<std::size_t>(line.line_start)]);
  }
}

// The trigram index of a shard of many files, spread over many blocks and
// with a list longer than a block, answers every trigram as the files' own
// trigrams do, in the current format and in the row-per-trigram format of
// older shards; a damaged block is an error, never a wrong answer.
TEST_F(ZoektSearch, TrigramIndexAnswersEveryTrigramOfItsFiles) {
  // Each file holds "shared " (in every file: a list of 9,000 ids) and a word
  // of its own, so that the shard holds thousands of trigrams.
  std::vector<ShardFile> files;
  for (int i = 0; i < 9000; ++i) {
    std::string word;
    for (int n = i; word.size() < 4; n /= 26) word += static_cast<char>('a' + n % 26);
    files.push_back({"f" + std::to_string(i), "", "shared " + word + "\n"});
  }
  std::map<std::uint32_t, std::vector<std::int64_t>> expected;
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::uint32_t gram : content_trigrams(files[i].content))
      expected[gram].push_back(static_cast<std::int64_t>(i) + 1);
  }
  ASSERT_GT(expected.size(), 4000u);
  auto text_of = [](std::uint32_t gram) {
    return std::string{static_cast<char>(gram >> 14), static_cast<char>((gram >> 7) & 0x7f),
                       static_cast<char>(gram & 0x7f)};
  };
  auto answers_every_trigram = [&](Shard& read) {
    std::size_t wrong = 0;
    for (const auto& [gram, ids] : expected) wrong += read.files_with_trigrams(text_of(gram)) != ids;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(read.files_with_trigrams("qqq"), std::vector<std::int64_t>{});
    EXPECT_EQ(read.files_with_trigrams("shared"), expected.at(content_trigrams("sha")[0]));
  };
  // Read back per file, the index gives each file's own trigrams.
  auto lists_every_file = [&](Shard& read) {
    const auto lists = read.file_trigrams();
    ASSERT_TRUE(lists.has_value());
    ASSERT_EQ(lists->size(), files.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::vector<std::uint32_t> own = content_trigrams(files[i].content);
      std::sort(own.begin(), own.end());
      wrong += (*lists)[i] != own;
    }
    EXPECT_EQ(wrong, 0u);
  };
  const auto path = dir_ / shard_file_name("many");
  write_shard(path, {"many", "c0ffee", "HEAD"}, files, /*parallelism=*/3);
  {
    Shard current(path);
    EXPECT_TRUE(current.current_format());
    answers_every_trigram(current);
    lists_every_file(current);
  }

  // The same index as a row per trigram, as the format before stored it.
  const auto older = dir_ / "older.zoekt";
  std::filesystem::copy_file(path, older);
  {
    auto db = common::Database::open(older, common::Database::Mode::ReadWrite);
    db.exec("DROP TABLE trigram_blocks; CREATE TABLE trigrams(gram INTEGER PRIMARY KEY, ids BLOB NOT NULL);"
            "UPDATE meta SET value = '4' WHERE key = 'format_version';");
    common::Transaction rows(db);
    auto put = db.prepare("INSERT INTO trigrams(gram, ids) VALUES(?, ?)");
    for (const auto& [gram, ids] : expected) {
      std::string deltas;
      std::int64_t last = 0;
      for (std::int64_t id : ids) {
        for (auto delta = static_cast<std::uint64_t>(id - last); ; delta >>= 7) {
          deltas += static_cast<char>(delta < 0x80 ? delta : (delta & 0x7f) | 0x80);
          if (delta < 0x80) break;
        }
        last = id;
      }
      put.bind_all(static_cast<std::int64_t>(gram), common::Blob{deltas}).run();
      put.reset();
    }
    put = common::Statement();
    rows.commit();
  }
  {
    Shard read(older);
    EXPECT_FALSE(read.current_format());
    answers_every_trigram(read);
    EXPECT_FALSE(read.file_trigrams().has_value());
  }

  const std::pair<const char*, const char*> damages[] = {
      {"a block's trigram list cut short", "UPDATE trigram_blocks SET grams = substr(grams, 1, length(grams) - 3)"},
      {"a block's lists cut short", "UPDATE trigram_blocks SET ids = substr(ids, 1, 1)"},
  };
  for (const auto& [what, sql] : damages) {
    SCOPED_TRACE(what);
    const auto damaged = dir_ / "damaged.zoekt";
    std::filesystem::copy_file(path, damaged, std::filesystem::copy_options::overwrite_existing);
    common::Database::open(damaged, common::Database::Mode::ReadWrite).exec(sql);
    Shard read(damaged);
    EXPECT_THROW(read.files_with_trigrams("shared"), ShardError);
    EXPECT_FALSE(read.file_trigrams().has_value());
  }
}

TEST(ZoektLanguage, KnowsEveryExtensionTheSystemParses) {
  const std::pair<const char*, const char*> cases[] = {
      {"web/app.js", "JavaScript"}, {"a.jsx", "JavaScript"}, {"a.mjs", "JavaScript"}, {"a.cjs", "JavaScript"},
      {"a.mts", "TypeScript"},      {"a.cts", "TypeScript"}, {"a.tsx", "TSX"},        {"a.hxx", "C++"},
      {"build.sc", "Scala"},        {"run.bash", "Shell"},   {"a.kts", "Kotlin"},     {"README", ""}};
  for (const auto& [path, language] : cases) EXPECT_EQ(language_for_path(path), language) << path;
  EXPECT_TRUE(language_matches("javascript", "JavaScript"));
  EXPECT_TRUE(language_matches("bash", "Shell"));
}

TEST_F(ZoektSearch, RepositoryFiltersSelectShardsAndListRepositories) {
  ShardSet shards{shard("api", {{"a.go", "Go", "token\n"}}),
                  shard("api-gateway", {{"b.go", "Go", "token\n"}, {"c.go", "Go", "x\n"}}),
                  shard("empty", {})};
  EXPECT_EQ(names(search(parse_query("r:api token"), shards, {})),
            (std::vector<std::string>{"api/a.go", "api-gateway/b.go"}));
  EXPECT_EQ(names(search(parse_query("r:^api$ token"), shards, {})), (std::vector<std::string>{"api/a.go"}));
  EXPECT_EQ(names(search(parse_query("-r:gateway token"), shards, {})),
            (std::vector<std::string>{"api/a.go"}));

  auto listed = list_repos(parse_query("r:api"), shards);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "api");
  EXPECT_EQ(listed[0].documents, 1);
  EXPECT_EQ(listed[1].name, "api-gateway");
  EXPECT_EQ(listed[1].documents, 2);

  auto empty = list_repos(parse_query("r:empty"), shards);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].documents, 0);
  EXPECT_TRUE(list_repos(parse_query("r:nothing"), shards).empty());
  // Other conditions list the repositories holding a matching file.
  auto by_content = list_repos(parse_query("x"), shards);
  ASSERT_EQ(by_content.size(), 1u);
  EXPECT_EQ(by_content[0].name, "api-gateway");
}

}  // namespace
}  // namespace trevik::zoekt
