// Name lookups over the syntax declarations of a real snapshot (Python,
// Ruby, PHP and Java sources from the system and a name declared in
// hundreds of classes, built by the real capture and syntax build): the
// lookup through the name index answers exactly what the
// name map it replaced answers, in the same order, for every name there is,
// and goToDefinition ranks the candidates as the full lists ranked them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "common/process.hpp"
#include "fennick/fennick.hpp"
#include "interfaces/configuration.hpp"
#include "orvello/read.hpp"
#include "orvello/read_internal.hpp"
#include "query/candidates.hpp"
#include "query/snapshot_fixture.hpp"
#include "support/temp_repo.hpp"
#include "symbols/symbols.hpp"

namespace trevik::query {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Every regular file under `root` with one of the suffixes, at most `limit`.
void add_sources(Files& files, const std::filesystem::path& root, const std::string& prefix,
                 const std::set<std::string>& suffixes, std::size_t limit) {
  std::error_code error;
  std::size_t added = 0;
  for (std::filesystem::recursive_directory_iterator it(root, error), end;
       !error && it != end && added < limit; it.increment(error)) {
    if (!it->is_regular_file() || !suffixes.count(it->path().extension().string())) continue;
    files.emplace_back(prefix + std::filesystem::relative(it->path(), root).string(),
                       common::read_file_bytes(it->path()));
    ++added;
  }
}

std::vector<std::string> symbols_of(const std::vector<syntax::SyntaxSymbol>& found) {
  std::vector<std::string> out;
  for (const auto& s : found) out.push_back(s.symbol);
  return out;
}

TEST(NameLookup, TheNameIndexAnswersLikeTheNameMapForEveryName) {
  test_support::TempDir scratch;
  Files files;
  add_sources(files, "/usr/lib/python3.11/json", "py/json/", {".py"}, 50);
  add_sources(files, "/usr/lib/python3.11/email", "py/email/", {".py"}, 50);
  add_sources(files, "/usr/lib/ruby/3.1.0/set", "rb/set/", {".rb"}, 20);
  add_sources(files, "/usr/share/php/phpseclib/Net", "php/Net/", {".php"}, 20);
  // Java package declarations are dotted names, which the last segment
  // alone never finds.
  const auto unzip =
      common::run_process({"unzip", "-q", "-o", "/usr/lib/jvm/java-17-openjdk-amd64/lib/src.zip",
                           "java.base/java/util/concurrent/atomic/*", "-d", scratch.path().string()});
  ASSERT_EQ(unzip.returncode, 0) << unzip.stderr_data;
  add_sources(files, scratch.path() / "java.base", "java/", {".java"}, 30);

  // A name so crowded that lookups read its rows from a copy kept per
  // snapshot: methods of one name in many classes, in a file with SCIP
  // definitions and one without, and a function nested in each (run.run).
  for (const std::string file : {"gen/crowded_a.py", "gen/crowded_b.py"}) {
    std::string text;
    for (std::size_t i = 0; i < orvello::detail::CROWDED_NAME_ROWS / 2 + 20; ++i) {
      text += "class Worker" + std::to_string(i) + ":\n    def run(self):\n        def run():\n            pass\n";
    }
    files.emplace_back(file, text);
  }
  test_support::GitRepo repo;
  repo.commit_files(files, "sources");
  fixture::DataHome home;
  fixture::SnapshotContents spec;
  spec.repo = repo.root();
  // SCIP definitions in one file, so the uncovered-only lookups differ.
  spec.scip = test_support::ConverterIndex{
      .documents = {{.relative_path = "py/json/decoder.py",
                     .occurrences = {{.range = {0, 0, 3},
                                      .symbol = fixture::scip_symbol("`json.decoder`/JSONDecoder#"),
                                      .symbol_roles = 1}}},
                    {.relative_path = "gen/crowded_b.py",
                     .occurrences = {{.range = {0, 6, 13},
                                      .symbol = fixture::scip_symbol("`gen.crowded_b`/Worker0#"),
                                      .symbol_roles = 1}}}}};
  home.publish("real", spec);
  auto cache = configuration::new_connection_cache();
  auto [conn, metadata] = configuration::get_connection(*cache, "real");

  // Queries: every name and qualified name, each dotted suffix of a
  // qualified name, each segment of a dotted name, and misses.
  std::set<std::string> queries = {"no_such_name", "x.no_such_name", "", ".", "json.", "util.concurrent"};
  std::size_t dotted_names = 0;
  {
    auto rows = conn->prepare("SELECT name, qualified_name FROM syntax_symbols");
    while (rows.step()) {
      const std::string name = rows.column_text(0);
      const std::string qualified = rows.column_text(1);
      queries.insert(name);
      queries.insert(qualified);
      for (std::size_t dot = qualified.find('.'); dot != std::string::npos;
           dot = qualified.find('.', dot + 1)) {
        queries.insert(qualified.substr(dot + 1));
      }
      if (name.find('.') != std::string::npos) {
        ++dotted_names;
        for (std::size_t start = 0, dot; start <= name.size(); start = dot + 1) {
          dot = name.find('.', start);
          if (dot == std::string::npos) dot = name.size();
          queries.insert(name.substr(start, dot - start));
        }
      }
    }
  }
  ASSERT_GT(queries.size(), 1000u);
  ASSERT_GT(dotted_names, 0u);
  {
    auto crowded = conn->prepare("SELECT count(*) FROM syntax_symbols WHERE name = 'run'");
    ASSERT_TRUE(crowded.step());
    ASSERT_GE(crowded.column_int(0), orvello::detail::CROWDED_NAME_ROWS);
  }

  for (const bool uncovered_only : {true, false}) {
    const auto map = orvello::detail::syntax_name_map(*conn, {.uncovered_only = uncovered_only});
    std::size_t found_some = 0;
    for (const auto& query : queries) {
      std::vector<std::string> expected;
      for (const auto& c : symbols::dotted_suffix_matches(map, query, {.case_sensitive = true})) {
        expected.push_back(c.symbol);
      }
      const auto whole = orvello::find_syntax_symbols(*conn, query, {.uncovered_only = uncovered_only});
      ASSERT_EQ(symbols_of(whole), expected)
          << "query '" << query << "'" << (uncovered_only ? " (uncovered only)" : "");
      // The light matches are the same declarations, row for row.
      std::vector<orvello::SyntaxMatch> from_whole;
      for (const auto& sym : whole) {
        auto row = conn->prepare("SELECT rowid FROM syntax_symbols WHERE symbol = ?");
        row.bind(1, sym.symbol);
        ASSERT_TRUE(row.step());
        from_whole.push_back({row.column_int(0), sym.file_path, sym.qualified_name});
      }
      ASSERT_EQ(orvello::find_syntax_matches(*conn, query, {.uncovered_only = uncovered_only}), from_whole)
          << "query '" << query << "'";
      if (!whole.empty()) ++found_some;
    }
    EXPECT_GT(found_some, queries.size() / 2);
  }

  // goToDefinition's ranking reads whole rows only for the candidates it
  // shows: the SCIP then the syntax candidates, stably sorted by dotted
  // path and cut to the limit, as the full lists give them.
  for (const auto& query : queries) {
    std::vector<symbols::Candidate> expected = genuine_scip_candidates(*conn, query);
    auto syntax = syntax_candidates(*conn, query);
    // A class's constructor (AtomicBoolean.AtomicBoolean) is left out when
    // the class is a candidate too.
    std::set<std::string> types;
    for (const auto& candidate : syntax) {
      if (candidate.kind == symbols::DescriptorKind::TYPE) types.insert(candidate.dotted_path);
    }
    for (auto& candidate : syntax) {
      const std::size_t dot = candidate.dotted_path.rfind('.');
      const std::string owner = dot == std::string::npos ? "" : candidate.dotted_path.substr(0, dot);
      const std::string leaf = candidate.dotted_path.substr(dot + 1);
      const bool constructor = candidate.kind == symbols::DescriptorKind::METHOD && types.contains(owner) &&
                               (owner == leaf || owner.ends_with("." + leaf));
      if (!constructor) expected.push_back(std::move(candidate));
    }
    const std::size_t total = expected.size();
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.dotted_path < b.dotted_path; });
    expected.resize(std::min(total, symbols::CANDIDATE_LIMIT));
    const RankedCandidates ranked =
        ranked_definition_candidates(*conn, query, true, symbols::CANDIDATE_LIMIT);
    ASSERT_EQ(ranked.total, total) << "query '" << query << "'";
    ASSERT_EQ(ranked.first, expected) << "query '" << query << "'";
  }
}

}  // namespace
}  // namespace trevik::query
