// SCIP language detection over real git repositories.
#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "support/temp_repo.hpp"
#include "tamberlo/stages.hpp"

namespace trevik::tamberlo {
namespace {

struct DetectionCase {
  std::string label;
  std::vector<std::string> tracked;
  std::string expected;  // empty: no supported language
  std::vector<std::string> untracked = {};
  // Tracked files then deleted from the working tree.
  std::vector<std::string> deleted = {};
};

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

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, PicksTheLanguageFromTrackedFiles) {
  const DetectionCase& c = GetParam();
  test_support::GitRepo repo;
  for (const auto& name : c.tracked) repo.write(name, "x\n");
  for (const auto& name : c.deleted) repo.write(name, "x\n");
  repo.add_all();
  for (const auto& name : c.deleted) repo.remove(name);
  for (const auto& name : c.untracked) repo.write(name, "x\n");
  if (c.expected.empty()) {
    const std::string message = test_support::raised_message<UnsupportedLanguageError>(
        [&] { detect_language(repo.root()); }, "UnsupportedLanguageError");
    EXPECT_EQ(message,
              "no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " + repo.root().string());
  } else {
    const auto [language, argv] = detect_language(repo.root());
    EXPECT_EQ(language, c.expected);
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
        DetectionCase{"tsx_alone_can_win", concat({many("x", ".tsx", 16), many("p", ".py", 15)}), "typescript"},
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

TEST(DetectionTables, CallersCannotChangeTheTables) {
  test_support::GitRepo repo;
  repo.write("a.py", "x\n");
  repo.add_all();
  auto [language, argv] = detect_language(repo.root());
  argv.push_back("--output");
  EXPECT_EQ(detect_language(repo.root()).second, (std::vector<std::string>{"scip-python", "index"}));
}

}  // namespace
}  // namespace trevik::tamberlo
