// Shell declarations: function definitions in both forms, nested functions.
#include <gtest/gtest.h>

#include "declaration_table.hpp"
#include "rules_real_sources.hpp"

namespace trevik::syntax::testing {
namespace {

// The fixture adds no state of its own; it only gives the cases below a suite name and hands each
// DeclCase to the shared test body.
class BashRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(BashRules, YieldsTheDeclarations) { expect_case("bash", GetParam(), "bin/sample.sh"); }

// Rows hold the kind, qualified name, parent, and the zero-based line and column of the name, not
// of the declaration: `function deploy` gives column 9, `deploy2()` column 0. The last argument
// names each test after its case label, so labels must be unique within the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BashRules,
    ::testing::Values(
        DeclCase{
            "both_forms_of_function",
            "function deploy { echo; }\ndeploy2() { echo; }\nfunction both() { :; }\n",
            {{"METHOD", "deploy", "", 0, 9}, {"METHOD", "deploy2", "", 1, 0}, {"METHOD", "both", "", 2, 9}}},
        DeclCase{"nested_function_is_qualified_by_the_outer",
                 "outer() {\n  inner() { :; }\n  inner\n}\nafter() { :; }\n",
                 {{"METHOD", "outer", "", 0, 0},
                  {"METHOD", "outer.inner", "outer", 1, 2},
                  {"METHOD", "after", "", 4, 0}}},
        DeclCase{"variables_aliases_and_commands_yield_nothing",
                 "X=1\nexport PATH=\"$PATH:/opt\"\nalias ll='ls -l'\nlocal_fn=echo\nls -l | wc -l\n",
                 {}},
        DeclCase{"subshell_and_test_bodies_are_functions_too",
                 "cleanup() ( rm -rf tmp )\ncheck() [[ -n \"$1\" ]]\n",
                 {{"METHOD", "cleanup", "", 0, 0}, {"METHOD", "check", "", 1, 0}}}),
    [](const auto& info) { return info.param.label; });

TEST(BashRulesPartial, FunctionsAroundAnUnclosedBlockAreKept) {
  const std::string source = "first() { :; }\nif true; then\nsecond() { :; }\n";
  const ParsedSyntax parsed = extract_source("bash", source);
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  // Without the closing `fi` the parse is only partial, yet second has an empty parent: an `if`
  // block does not qualify what stands in it. The vectors are compared whole, so the order of the
  // rows counts as well.
  const std::vector<DeclRow> expected = {{"METHOD", "first", "", 0, 0}, {"METHOD", "second", "", 2, 0}};
  EXPECT_EQ(rows_of(parsed), expected);
  expect_invariants(parsed, source);
}

TEST(BashRulesSample, LargeFileKeepsInvariants) {
  expect_sample("bash", "deploy.sh", STATE_PARSED,
                {{"METHOD", "usage", "", 18, 9},
                 {"METHOD", "build.compile_one", "build", 49, 2},
                 {"METHOD", "cleanup", "", 66, 0},
                 {"METHOD", "main", "", 72, 0}},
                11);
}

TEST(BashRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  EXPECT_GT(extract_truncations("bash", read_rule_sample("deploy.sh"), 24), 8);
}

// Shell scripts that git installs: real, sizeable sources.
TEST(BashRulesRealFiles, GitScriptsKeepInvariants) {
  for (const RealSource& script : {RealSource{"/usr/lib/git-core/git-sh-setup", "die", 10},
                                   RealSource{"/usr/lib/git-core/git-mergetool--lib", "run_merge_tool", 10},
                                   RealSource{"/usr/lib/git-core/git-subtree", "cmd_split", 10}}) {
    SCOPED_TRACE(script.path);
    const ParsedSyntax parsed = expect_real_source("bash", script.path);
    // A lower bound lets the number of functions differ between installed git versions, while the
    // next check is exact: every symbol found in these scripts is a METHOD.
    EXPECT_GE(count_kind(parsed, DescriptorKind::METHOD), script.min_methods);
    EXPECT_EQ(count_kind(parsed, DescriptorKind::METHOD), parsed.symbols.size());
    EXPECT_TRUE(has_row(parsed, DescriptorKind::METHOD, script.landmark));
  }
}

}  // namespace
}  // namespace trevik::syntax::testing
