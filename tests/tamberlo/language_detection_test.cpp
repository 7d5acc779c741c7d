// SCIP language detection over real git repositories.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/language_detection.hpp"

namespace trevik::tamberlo {
namespace {

// Checks how the language of a git repository is chosen from the extensions of its tracked files.
// The repository tests write one-line files into a temporary repository, stage them and call the
// detector on its root, so only names and index state matter, not content. Two parameterized
// suites share that shape: one expects a single winning language with its indexer command or an
// error, the other a survey that reports the main language apart from the language to index. The
// remaining tests count over index entries built in memory and pin the tables behind the choice.
struct DetectionCase {
  std::string label;
  std::vector<std::string> tracked;
  std::string expected;  // empty: no supported language
  std::vector<std::string> untracked = {};
  // Tracked files then deleted from the working tree.
  std::vector<std::string> deleted = {};
};

// The number goes between stem and extension, so many("t", ".ts", 3) gives t0.ts, t1.ts and t2.ts.
// A stem may carry a directory, as in "src/f"; n of zero gives an empty list.
std::vector<std::string> many(const std::string& stem, const std::string& extension, int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(stem + std::to_string(i) + extension);
  return names;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Empty because each case builds its own repository in the test body, so no state passes between
// cases.
class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, PicksTheLanguageFromTrackedFiles) {
  const DetectionCase& c = GetParam();
  test_support::GitRepo repo;
  for (const auto& name : c.tracked) repo.write(name, "x\n");
  // These must exist before add_all so that they enter the index; they are removed from disk only
  // afterwards.
  for (const auto& name : c.deleted) repo.write(name, "x\n");
  repo.add_all();
  for (const auto& name : c.deleted) repo.remove(name);
  // Written after add_all, so these files are on disk but not in the index.
  for (const auto& name : c.untracked) repo.write(name, "x\n");
  // An empty expectation means detection must throw, and the message must name the accepted
  // extensions and the root searched.
  if (c.expected.empty()) {
    const std::string message = test_support::raised_message<UnsupportedLanguageError>(
        [&] { detect_language(repo.root()); }, "UnsupportedLanguageError");
    EXPECT_EQ(message, "no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " +
                           repo.root().string());
  } else {
    const auto [language, argv] = detect_language(repo.root());
    EXPECT_EQ(language, c.expected);
    // Comparing with the table keeps the commands out of the cases; at() throws if a case expects
    // a language that has no indexer.
    EXPECT_EQ(argv, detail::INDEXER_BY_LANGUAGE.at(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Detection,
    ::testing::Values(
        DetectionCase{"tie_py_ts_goes_to_typescript", {"a.py", "b.ts"}, "typescript"},
        DetectionCase{"tie_kt_swift_goes_to_java", {"a.kt", "b.swift"}, "java"},
        DetectionCase{"tie_java_kt_is_java", {"A.java", "B.kt"}, "java"},
        DetectionCase{"majority_is_per_extension",
                      concat({many("t", ".ts", 10), many("x", ".tsx", 8), many("p", ".py", 15)}), "python"},
        DetectionCase{"tsx_alone_can_win", concat({many("x", ".tsx", 16), many("p", ".py", 15)}),
                      "typescript"},
        DetectionCase{"kotlin_only_is_java", {"src/Main.kt", "src/Util.kt"}, "java"},
        DetectionCase{"swift_only", {"Sources/App/main.swift"}, "swift"},
        DetectionCase{"upper_case_and_dot_only_names_do_not_count", {"Main.JAVA", "app.PY", ".py", "x."}, ""},
        DetectionCase{"declaration_file_has_the_last_extension", {"a.d.ts", "b.py", "c.d.ts"}, "typescript"},
        DetectionCase{"ignored_directory_at_any_depth",
                      {"a/node_modules/b/c.ts", "a/node_modules/d.ts", "dist/e.ts", "node_modules_old/f.py"},
                      "python"},
        DetectionCase{"untracked_files_never_count", {"main.py"}, "python", many("u", ".ts", 5)},
        DetectionCase{"deleted_but_tracked_files_count", {"main.py"}, "typescript", {}, {"a.ts", "b.ts"}},
        DetectionCase{"non_utf8_names_count_as_bytes", {"bad\xFF.py", "caf\xC3\xA9.py", "a.ts"}, "python"},
        DetectionCase{"no_tracked_files", {}, "", {"loose.py"}}),
    [](const auto& info) { return info.param.label; });

struct SurveyCase {
  std::string label;
  std::vector<std::string> tracked;
  std::string main_language;
  // Can differ from main_language, and nullopt means no indexer is to run.
  std::optional<std::string> scip_language;
};

class Survey : public ::testing::TestWithParam<SurveyCase> {};

TEST_P(Survey, NamesTheMainLanguageAndKeepsOnlyAScipLanguageWithARealShare) {
  const SurveyCase& c = GetParam();
  test_support::GitRepo repo;
  for (const auto& name : c.tracked) repo.write(name, "x\n");
  repo.add_all();
  const LanguageSurvey survey = survey_languages(repo.root());
  EXPECT_EQ(survey.main_language, c.main_language);
  EXPECT_EQ(survey.scip_language, c.scip_language);
  // Without a SCIP language the command must be empty, not left over from some default.
  EXPECT_EQ(survey.scip_argv,
            c.scip_language ? detail::INDEXER_BY_LANGUAGE.at(*c.scip_language) : std::vector<std::string>{});
}

// Here extensions are summed per language: 3 .ts and 4 .tsx make 7 and beat 5 .js. The indexed
// language needs a tenth of the source files, not a majority: 3 .kt among 23 files is about 13%
// and passes, 5 .py among 65 is under 8% and does not. In the five-way tie of one file each, bash
// is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Survey,
    ::testing::Values(
        // A few scripts in another language start no SCIP indexer.
        SurveyCase{"c_with_a_few_python_scripts",
                   concat({many("src/f", ".c", 60), many("tools/s", ".py", 5)}), "c", std::nullopt},
        SurveyCase{"php_with_a_docs_conf_py", concat({many("lib/f", ".php", 30), {"docs/conf.py"}}), "php",
                   std::nullopt},
        // The threshold itself passes: 1 of 10 source files.
        SurveyCase{"share_at_the_threshold", concat({many("f", ".go", 9), {"x.py"}}), "go", "python"},
        SurveyCase{"typescript_counts_tsx",
                   concat({many("t", ".ts", 3), many("x", ".tsx", 4), many("j", ".js", 5)}), "typescript",
                   "typescript"},
        SurveyCase{"kotlin_counts_for_the_java_indexer", concat({many("k", ".kt", 3), many("r", ".rs", 20)}),
                   "rust", "java"},
        SurveyCase{"languages_without_scip",
                   {"main.go", "lib.rb", "a.cs", "run.sh", "b.scala"},
                   "bash",
                   std::nullopt},
        // Headers follow the language of the other files; alone they are C.
        SurveyCase{"headers_do_not_outvote_cpp", concat({many("h", ".h", 9), {"a.cpp"}}), "cpp",
                   std::nullopt},
        SurveyCase{"headers_alone_are_c", many("h", ".h", 2), "c", std::nullopt},
        SurveyCase{"ignored_directories_and_non_source_files_do_not_count",
                   concat({many("node_modules/m", ".js", 9), {"README.md", "logo.png", "app.py"}}), "python",
                   "python"},
        SurveyCase{"nothing_to_count", {"README.md"}, "unknown", std::nullopt}),
    [](const auto& info) { return info.param.label; });

// A forced language is checked against the files of all its extensions,
// ignored directories left out.
TEST(ScipLanguageFiles, CountsEveryExtensionOfTheLanguageOutsideIgnoredDirectories) {
  // Entries are built by hand because the count needs only an index, not a repository on disk.
  std::vector<orvello::IndexEntry> index;
  for (const char* path : {"a.ts", "b.tsx", "node_modules/c.ts", "K.kt", "M.java", "s.py", "README.md"})
    index.push_back({.mode = "100644", .path = path});
  // a.ts and b.tsx count; node_modules/c.ts is left out.
  EXPECT_EQ(scip_language_files(index, "typescript"), 2u);
  EXPECT_EQ(scip_language_files(index, "java"), 2u);
  EXPECT_EQ(scip_language_files(index, "python"), 1u);
  // A language with no files gives zero rather than an error.
  EXPECT_EQ(scip_language_files(index, "swift"), 0u);
}

// Each extension of the priority list, alone in a repository, starts its
// language's indexer; the two TypeScript and the two JVM extensions share one.
TEST(DetectionTables, EveryExtensionStartsItsLanguagesIndexer) {
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> expected = {
      {".ts", {"typescript", {"scip-typescript", "index"}}},
      {".tsx", {"typescript", {"scip-typescript", "index"}}},
      {".py", {"python", {"scip-python", "index"}}},
      {".java", {"java", {"scip-java", "index"}}},
      {".kt", {"java", {"scip-java", "index"}}},
      {".swift", {"swift", {"scip-swift"}}},
  };
  // An extension added to the priority list without a row in the map stops the test here, before
  // at() below could throw on the missing key.
  ASSERT_EQ(detail::EXT_PRIORITY.size(), expected.size());
  for (const std::string& extension : detail::EXT_PRIORITY) {
    test_support::GitRepo repo;
    repo.write("src/main" + extension, "x\n");
    repo.add_all();
    // Compares the whole pair, so both the language and its exact command must match.
    EXPECT_EQ(detect_language(repo.root()), expected.at(extension)) << extension;
  }
}

TEST(DetectionTables, CallersCannotChangeTheTables) {
  test_support::GitRepo repo;
  repo.write("a.py", "x\n");
  repo.add_all();
  auto [language, argv] = detect_language(repo.root());
  // Changes only the caller's vector. If the result shared storage with the table, the second call
  // would return the extra argument too.
  argv.push_back("--output");
  EXPECT_EQ(detect_language(repo.root()).second, (std::vector<std::string>{"scip-python", "index"}));
}

}  // namespace
}  // namespace trevik::tamberlo
