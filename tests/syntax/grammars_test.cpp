/*
 * Tests the chain from a file path to a language, from the language to its grammar selection, and
 * from there to the digest that identifies the grammar. Most identity tests fill a FakeProvider
 * with made-up versions, so the result depends on the test's own values and a package can be left
 * out at will. The last test turns to the installed packages and compares their versions with the
 * package.json files. No source is parsed here.
 */
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "syntax/catalog.hpp"
#include "syntax/syntax.hpp"
#include "fake_provider.hpp"
#include "support/errors.hpp"

namespace trevik::syntax {
namespace {

// The rows fix the edge cases of the lookup. The last suffix decides, so "types/app.d.ts" is
// typescript and "build.gradle.kts" is kotlin. Case matters, so "x.PY" has no language, and a dot
// in a directory name does not count, as in "a.b/c". A file called just ".py" is still python,
// while ".bashrc" has no language.
TEST(LanguageForPath, ExtensionTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Makefile", std::nullopt},
      {".bashrc", std::nullopt},
      {".py", "python"},
      {"a.b/c", std::nullopt},
      {"x.PY", std::nullopt},
      {"dir\\file.py", "python"},
      {"a.py\\b", std::nullopt},
      {"types/app.d.ts", "typescript"},
      {"include/util.h", "c"},
      {"include/util.hpp", "cpp"},
      {"name.", std::nullopt},
      {"", std::nullopt},
      {"src/App.tsx", "tsx"},
      {"lib/x.mjs", "javascript"},
      {"build.gradle.kts", "kotlin"},
      {"q/x.sc", "scala"},
      {"run.bash", "bash"},
      {"db/schema.sql", "sql"},
      {"Program.cs", "csharp"},
      {"main.m", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(language_for_path(path), expected) << path;
  }
}

TEST(LanguageForPath, EveryExtensionNamesALanguageOfTheTable) {
  std::set<std::string_view> languages;
  for (const auto& row : FACTORIES) languages.insert(row.language);
  std::set<std::string_view> covered;
  for (const auto& [ext, language] : LANGUAGE_EXTENSIONS) {
    // The lookup gives one answer per path, so an extension listed twice with different languages
    // would fail here.
    EXPECT_EQ(language_for_path("f" + std::string(ext)), std::string(language));
    EXPECT_TRUE(languages.count(language)) << ext;
    covered.insert(language);
  }
  // Together with the check in the loop this works both ways: extensions lead only to languages
  // that have a factory, and a factory language without an extension fails.
  EXPECT_EQ(covered, languages);
}

TEST(Selection, UnknownLanguageRaisesValueErrorWithSortedNames) {
  for (const std::string language : {"Python", "c++", "", "cobol"}) {
    try {
      detail::selection(language);
      FAIL() << language;
    } catch (const common::ValueError& error) {
      // The whole message is compared, so adding a language to the table means adding it to this
      // list too, in sorted place.
      EXPECT_EQ(std::string(error.what()),
                "no grammar selection for language " + common::repr(language) +
                    "; expected one of: bash, c, cpp, csharp, go, java, javascript, kotlin, "
                    "php, python, ruby, rust, scala, sql, swift, tsx, typescript");
      EXPECT_EQ(error.cause(), nullptr);
    }
  }
  // tsx shares its package and module with typescript, and only the factory name tells them apart.
  EXPECT_EQ(detail::selection("tsx"),
            (GrammarSelection{"tree-sitter-typescript", "tree_sitter_typescript", "language_tsx"}));
}

TEST(GrammarIdentity, DigestOfTheExactPayload) {
  FakeProvider provider;
  provider.versions = {{"tree-sitter", "0.2.0"}, {"tree-sitter-python", "0.1.0"}};
  // The digest covers these exact bytes: keys in alphabetical order, a space after each colon and
  // comma, and the version 25 as a bare number. Any change to them, a new extractor version
  // included, changes the identity and needs this text updated. The parser_selection value is the
  // module and factory joined by a dot.
  const std::string payload =
      "{\"distribution\": \"tree-sitter-python\", \"distribution_version\": \"0.1.0\", "
      "\"extractor_version\": 25, \"parser_selection\": \"tree_sitter_python.language\", "
      "\"runtime_version\": \"0.2.0\"}";
  EXPECT_EQ(grammar_identity("python", provider), common::sha256_hex(payload));
}

TEST(GrammarIdentity, ChangesWithEitherVersionAndWithTheFactory) {
  FakeProvider provider;
  provider.versions = {{"tree-sitter", "0.2.0"}, {"tree-sitter-typescript", "0.1.0"}};
  const std::string ts = grammar_identity("typescript", provider);
  const std::string tsx = grammar_identity("tsx", provider);
  // Both languages see the same two versions, so the difference can only come from the factory in
  // the payload.
  EXPECT_NE(ts, tsx);
  EXPECT_EQ(ts, grammar_identity("typescript", provider));  // stable
  provider.versions["tree-sitter"] = "0.2.1";
  EXPECT_NE(grammar_identity("typescript", provider), ts);
  // The runtime version is put back first, so that the next difference is due to the grammar
  // package alone.
  provider.versions["tree-sitter"] = "0.2.0";
  provider.versions["tree-sitter-typescript"] = "0.1.1";
  EXPECT_NE(grammar_identity("typescript", provider), ts);
}

TEST(GrammarIdentity, MissingPackagesNameTheGrammarDistribution) {
  struct Case {
    std::string language;
    std::map<std::string, std::string> versions;
    std::string distribution;
  };
  const std::vector<Case> cases = {
      // grammar package missing
      {"typescript", {{"tree-sitter", "1"}}, "tree-sitter-typescript"},
      {"tsx", {{"tree-sitter", "1"}}, "tree-sitter-typescript"},
      // runtime missing: the message still names the grammar distribution
      {"python", {{"tree-sitter-python", "1"}}, "tree-sitter-python"},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    provider.versions = c.versions;
    try {
      grammar_identity(c.language, provider);
      // Reached only if the call did not throw.
      FAIL() << c.language;
    } catch (const SyntaxDependencyError& error) {
      EXPECT_EQ(std::string(error.what()), "grammar distribution '" + c.distribution + "' (language '" +
                                               c.language + "') is not installed");
      // The lookup error stays attached as the cause. For the python row that matters, since the
      // message names the grammar package although the failed lookup was for the runtime.
      EXPECT_TRUE(test_support::cause_is<PackageNotFoundError>(error));
    }
  }
}

TEST(GrammarIdentity, UnknownLanguageFailsBeforeAnyLookup) {
  // With no versions set, the first lookup would throw PackageNotFoundError. A value error and a
  // count of 0 therefore show that the language is checked before the provider is asked.
  FakeProvider provider;  // nothing installed
  EXPECT_THROW(grammar_identity("cobol", provider), common::ValueError);
  EXPECT_EQ(provider.version_lookups, 0);
  // EXPECT_THROW also accepts types derived from ValueError, so this second call rules out a
  // dependency error. Its handler stands first because the first matching one is taken.
  try {
    grammar_identity("cobol", provider);
  } catch (const SyntaxDependencyError&) {
    FAIL() << "expected the value error";
  } catch (const common::ValueError&) {
  }
}

// The installed identity uses the versions the npm packages declare: the
// catalog must map each language to the right package.
TEST(GrammarIdentity, InstalledVersionsAreThePackagesDeclaredVersions) {
  // A missing or unreadable package.json makes the JSON parser throw, which fails the test instead
  // of comparing an empty version.
  auto declared = [](const std::string& package) {
    std::ifstream in(std::string(TREVIK_NODE_MODULES) + "/" + package + "/package.json");
    return nlohmann::json::parse(in).at("version").get<std::string>();
  };
  // Keys are the distribution names the provider is asked for, values the npm package directories.
  // The two differ for kotlin and sql, which live under a scope.
  const std::map<std::string, std::string> packages = {
      {"tree-sitter", "tree-sitter"},
      {"tree-sitter-kotlin", "@tree-sitter-grammars/tree-sitter-kotlin"},
      {"tree-sitter-sql", "@derekstride/tree-sitter-sql"},
      {"tree-sitter-typescript", "tree-sitter-typescript"},
      {"tree-sitter-php", "tree-sitter-php"},
      {"tree-sitter-c-sharp", "tree-sitter-c-sharp"},
  };
  for (const auto& [distribution, package] : packages) {
    EXPECT_EQ(installed_grammars().package_version(distribution), declared(package)) << package;
  }
  // An unknown distribution has to throw; an empty version would otherwise slip into a digest
  // unnoticed.
  EXPECT_THROW(installed_grammars().package_version("tree-sitter-cobol"), PackageNotFoundError);
  for (const auto& row : FACTORIES) {
    // A SHA-256 digest in hex has 64 digits. Getting one for a row also shows that its version
    // lookups succeeded with the installed packages.
    EXPECT_EQ(grammar_identity(row.language).size(), 64u) << row.language;
  }
}

}  // namespace
}  // namespace trevik::syntax
