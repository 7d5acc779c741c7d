// C# declarations: types, callable members, block and file-scoped
// namespaces, using aliases and variables bound to anonymous functions.
#include <gtest/gtest.h>

#include "declaration_table.hpp"
#include "rules_real_sources.hpp"

namespace trevik::syntax::testing {
namespace {

// Checks the symbols extracted from C# text, using the same row format and helpers as the C++
// rules. Table cases pass through expect_case and cover complete snippets. The separate tests
// cover a broken namespace name, a large sample file and cut-off versions of that sample.
// Warehouse.cs is shared by the last two, so editing it can move the positions expected in one and
// change the result of the other.
class CSharpRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(CSharpRules, YieldsTheDeclarations) { expect_case("csharp", GetParam(), "src/Sample.cs"); }

// Some results differ from C++. A destructor is named without its tilde, so `~Runner()` gives a
// second `Runner.Runner` at character 3, just after the `~`. A using alias is a TERM, not a TYPE.
// A variable becomes a METHOD when its value is directly a lambda or delegate, as `square` and `a`
// are; the parenthesised `b` and the cast `c` yield nothing. Labels become test names here too, so
// they must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, CSharpRules,
    ::testing::Values(
        DeclCase{"block_namespace_is_one_row_named_by_its_dotted_text",
                 "namespace Shop.Tools {\n  class Runner {\n    void Run() {}\n  }\n}\n",
                 {{"NAMESPACE", "Shop.Tools", "", 0, 10},
                  {"TYPE", "Shop.Tools.Runner", "Shop.Tools", 1, 8},
                  {"METHOD", "Shop.Tools.Runner.Run", "Shop.Tools.Runner", 2, 9}}},
        DeclCase{"file_scoped_namespace_qualifies_what_follows",
                 "using System;\nnamespace Shop.Tools;\nclass Runner {}\n",
                 {{"NAMESPACE", "Shop.Tools", "", 1, 10}, {"TYPE", "Shop.Tools.Runner", "Shop.Tools", 2, 6}}},
        DeclCase{
            "declarations_before_a_file_scoped_namespace_stay_unqualified",
            "class Before {}\nnamespace N;\nclass After {}\n",
            {{"TYPE", "Before", "", 0, 6}, {"NAMESPACE", "N", "", 1, 10}, {"TYPE", "N.After", "N", 2, 6}}},
        DeclCase{"records_structs_interfaces_enums_and_delegates_are_types",
                 "record R(int X);\nstruct P { }\ninterface I { void M(); }\n"
                 "enum E { A, B }\ndelegate void D();\n",
                 {{"TYPE", "R", "", 0, 7},
                  {"TYPE", "P", "", 1, 7},
                  {"TYPE", "I", "", 2, 10},
                  {"METHOD", "I.M", "I", 2, 19},
                  {"TYPE", "E", "", 3, 5},
                  {"TYPE", "D", "", 4, 14}}},
        DeclCase{
            "constructor_destructor_and_local_function",
            "class Runner {\n  Runner() {}\n  ~Runner() {}\n  void Run() {\n    void check() {}\n  }\n}\n",
            {{"TYPE", "Runner", "", 0, 6},
             {"METHOD", "Runner.Runner", "Runner", 1, 2},
             {"METHOD", "Runner.Runner", "Runner", 2, 3},
             {"METHOD", "Runner.Run", "Runner", 3, 7},
             {"METHOD", "Runner.Run.check", "Runner.Run", 4, 9}}},
        DeclCase{"properties_events_indexers_operators_and_plain_fields_yield_nothing",
                 "class C {\n"
                 "  int P { get; set; }\n"
                 "  event System.Action E;\n"
                 "  int this[int i] => i;\n"
                 "  public static C operator+(C a, C b) => a;\n"
                 "  int count = 3;\n"
                 "}\n",
                 {{"TYPE", "C", "", 0, 6}}},
        DeclCase{"only_a_bare_anonymous_function_value_makes_a_method",
                 "class C {\n"
                 "  Func<int,int> square = x => x * x;\n"
                 "  void Run() {\n"
                 "    Action a = delegate { };\n"
                 "    Func<int> b = (() => 1);\n"
                 "    Func<object> c = (Func<object>)(() => null);\n"
                 "  }\n"
                 "}\n",
                 {{"TYPE", "C", "", 0, 6},
                  {"METHOD", "C.square", "C", 1, 16},
                  {"METHOD", "C.Run", "C", 2, 7},
                  {"METHOD", "C.Run.a", "C.Run", 3, 11}}},
        DeclCase{"only_the_alias_form_of_using_is_a_term",
                 "using Json = System.Text.Json;\nusing static System.Math;\nusing System;\n",
                 {{"TERM", "Json", "", 0, 6}}}),
    [](const auto& info) { return info.param.label; });

// A namespace without a name must add neither a row nor a prefix, so the class that follows is
// plain `A` with an empty parent.
TEST(CSharpRulesPartial, BrokenNamespaceNameQualifiesNothing) {
  const std::string source = "namespace ;\nclass A { void M() {} }\n";
  const ParsedSyntax parsed = extract_source("csharp", source);
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  const std::vector<DeclRow> expected = {{"TYPE", "A", "", 1, 6}, {"METHOD", "A.M", "A", 1, 15}};
  // Compares the whole list in order, so a stray namespace row would fail the test.
  EXPECT_EQ(rows_of(parsed), expected);
  expect_invariants(parsed, source);
}

TEST(CSharpRulesSample, LargeFileKeepsInvariants) {
  // The namespace is `Shop.Warehouse` and the class in it is again `Warehouse`. Its constructor
  // repeats the name once more, which is why that row is `w + ".Warehouse"`.
  const std::string w = "Shop.Warehouse.Warehouse";
  // Line and character count from zero, so any line added to the sample shifts the rows below it.
  // Local names keep their method as parent, as `Notify` does under `Put`.
  expect_sample("csharp", "Warehouse.cs", STATE_PARSED,
                {{"TERM", "Clock", "", 3, 6},
                 {"NAMESPACE", "Shop.Warehouse", "", 5, 10},
                 {"METHOD", w + "._isCheap", w, 46, 38},
                 {"METHOD", w + ".Warehouse", w, 56, 5},
                 {"METHOD", w + ".Put.Notify", w + ".Put", 72, 13},
                 {"METHOD", w + ".Cheap.price", w + ".Cheap", 83, 28},
                 {"METHOD", w + ".Report.Builder.Builder", w + ".Report.Builder", 137, 19}},
                34);
}

TEST(CSharpRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  // At least 13 must come back, so a run that handled hardly any input fails.
  EXPECT_GT(extract_truncations("csharp", read_rule_sample("Warehouse.cs"), 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
