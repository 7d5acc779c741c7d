// Go declarations: the package header, receiver-qualified methods, interface
// methods, type aliases and function literals bound to one new name.
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// Checks which declaration rows come out of Go source, at three scales: small table cases, one
// source with a syntax error and the larger store.go sample. A table case carries a label, a
// source text and the expected rows, and the parameterized test hands it to the shared helper with
// the language name. A row holds the kind, the qualified name, the parent's qualified name (empty
// at file level) and the line and column of the name, both counted from zero.
class GoRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(GoRules, YieldsTheDeclarations) { expect_case("go", GetParam()); }

// The expected columns point at the name, not at the keyword. In "func (c *Cart) Add() {}" the
// keyword and its space take 5 columns and the receiver with its space 10, so Add is at 15. Its
// qualified name includes Cart but its parent is shop, because the method stands outside the
// type's declaration. A binding yields a row only when one name gets one function literal, so "var
// a, b" gives none. The closing lambda turns each label into a test name, so labels must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoRules,
    ::testing::Values(
        DeclCase{"pointer_receiver_qualifies_but_does_not_parent",
                 "package shop\n"
                 "\n"
                 "type Cart struct{}\n"
                 "\n"
                 "func (c *Cart) Add() {}\n"
                 "\n"
                 "func New() *Cart { return nil }\n",
                 {{"NAMESPACE", "shop", "", 0, 8},
                  {"TYPE", "shop.Cart", "shop", 2, 5},
                  {"METHOD", "shop.Cart.Add", "shop", 4, 15},
                  {"METHOD", "shop.New", "shop", 6, 5}}},
        DeclCase{"value_and_unnamed_receivers",
                 "package shop\nfunc (c Cart) Add() {}\nfunc (Cart) Sub() {}\n",
                 {{"NAMESPACE", "shop", "", 0, 8},
                  {"METHOD", "shop.Cart.Add", "shop", 1, 14},
                  {"METHOD", "shop.Cart.Sub", "shop", 2, 12}}},
        DeclCase{"generic_receiver_gives_no_prefix",
                 "package shop\nfunc (s *Stack[T]) Push(v T) {}\nfunc (s Stack[T]) Len() int { return 0 }\n",
                 {{"NAMESPACE", "shop", "", 0, 8},
                  {"METHOD", "shop.Push", "shop", 1, 19},
                  {"METHOD", "shop.Len", "shop", 2, 18}}},
        DeclCase{"interface_methods_belong_to_the_interface",
                 "package shop\ntype Reader interface {\n\tRead(p []byte) (int, error)\n}\n",
                 {{"NAMESPACE", "shop", "", 0, 8},
                  {"TYPE", "shop.Reader", "shop", 1, 5},
                  {"METHOD", "shop.Reader.Read", "shop.Reader", 2, 1}}},
        DeclCase{"type_alias",
                 "package shop\ntype ID = string\n",
                 {{"NAMESPACE", "shop", "", 0, 8}, {"TYPE", "shop.ID", "shop", 1, 5}}},
        DeclCase{"var_bindings",
                 "package shop\n"
                 "var handler = func() {}\n"
                 "var a, b = func() {}, func() {}\n"
                 "var n = 1\n"
                 "var f func()\n",
                 {{"NAMESPACE", "shop", "", 0, 8}, {"METHOD", "shop.handler", "shop", 1, 4}}},
        DeclCase{"short_bindings_inside_a_function",
                 "package shop\n"
                 "func Run() {\n"
                 "\tdone := func() {}\n"
                 "\tx, other := 1, func() {}\n"
                 "\tgo func() { done() }()\n"
                 "}\n",
                 {{"NAMESPACE", "shop", "", 0, 8},
                  {"METHOD", "shop.Run", "shop", 1, 5},
                  {"METHOD", "shop.Run.done", "shop.Run", 2, 1}}},
        DeclCase{"constants_fields_and_imports_yield_nothing",
                 "package shop\nimport \"fmt\"\nconst max = 3\ntype P struct{ X int }\n",
                 {{"NAMESPACE", "shop", "", 0, 8}, {"TYPE", "shop.P", "shop", 3, 5}}}),
    [](const auto& info) { return info.param.label; });

TEST(GoRulesPartial, BrokenPackageNameGivesNoHeader) {
  const std::string source = "package\n\nfunc Run() {}\n";
  const ParsedSyntax parsed = extract_source("go", source);
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  // Run keeps its own row but has neither prefix nor parent, since no package row exists to supply
  // them. Comparing the whole list also proves that no NAMESPACE row slipped in.
  const std::vector<DeclRow> expected = {{"METHOD", "Run", "", 2, 5}};
  EXPECT_EQ(rows_of(parsed), expected);
}

TEST(GoRulesSample, LargeFileYieldsEveryKindOfMember) {
  // The rows are a selection: 11 are listed, while the counts by kind add up to 29. Lines and
  // columns are literal positions in store.go, so inserting a line there shifts every row below
  // it.
  expect_sample("go", "store.go",
                {{"NAMESPACE", "shop", "", 1, 8},
                 {"TYPE", "shop.Alias", "shop", 17, 5},
                 {"METHOD", "shop.Store.Get", "shop.Store", 38, 1},
                 {"METHOD", "shop.Pop", "shop", 50, 19},
                 {"METHOD", "shop.Cart.Count", "shop", 77, 14},
                 {"METHOD", "shop.Cart.Kind", "shop", 85, 12},
                 {"METHOD", "shop.Cart.Sorted.less", "shop.Cart.Sorted", 92, 1},
                 {"METHOD", "shop.memoryStore.Put", "shop", 123, 22},
                 {"METHOD", "shop.Map", "shop", 128, 5},
                 {"METHOD", "shop.Run.done", "shop.Run", 139, 1},
                 {"TYPE", "shop.Run.local", "shop.Run", 154, 6}},
                {{"NAMESPACE", 1}, {"TYPE", 9}, {"METHOD", 19}});
}

TEST(GoRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  const std::string source = read_rule_sample("store.go");
  // The bound is strict, so a result of 12 fails and 13 is the least that passes.
  EXPECT_GT(extract_truncations("go", source, 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
