// PHP declarations: types, functions and methods, braced and statement-form
// namespaces, and closures assigned to a variable or a property.
#include <gtest/gtest.h>

#include "declaration_table.hpp"
#include "rules_real_sources.hpp"

namespace trevik::syntax::testing {
namespace {

class PhpRules : public ::testing::TestWithParam<DeclCase> {};

// The PHP cases also pass a file path, which the Go, Java and Kotlin suites leave out.
TEST_P(PhpRules, YieldsTheDeclarations) { expect_case("php", GetParam(), "src/sample.php"); }

// Only the first segment names a namespace, so App\Models gives App. A second statement namespace
// nests in the first, which keeps the two X classes apart as A.X and A.B.X. Closure names drop the
// dollar sign, so $handler at the start of a line is at column 1. Inside init, self and $this add
// no segment, giving A.init.k and A.init.h, but another class does: Registry::$f becomes
// A.init.Registry.f while its parent stays A.init. An array element or a property of another
// object gives no row.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhpRules,
    ::testing::Values(DeclCase{"statement_namespace_is_a_header_named_by_its_first_segment",
                               "<?php\n"
                               "namespace App\\Models;\n"
                               "use Other\\Thing;\n"
                               "class User {\n"
                               "  public function save() {}\n"
                               "}\n",
                               {{"NAMESPACE", "App", "", 1, 10},
                                {"TYPE", "App.User", "App", 3, 6},
                                {"METHOD", "App.User.save", "App.User", 4, 18}}},
                      DeclCase{"second_statement_namespace_is_qualified_by_the_first",
                               "<?php\nnamespace A; class X{} namespace B; class X{}\n",
                               {{"NAMESPACE", "A", "", 1, 10},
                                {"TYPE", "A.X", "A", 1, 19},
                                {"NAMESPACE", "A.B", "A", 1, 33},
                                {"TYPE", "A.B.X", "A.B", 1, 42}}},
                      DeclCase{"braced_namespace_encloses_its_body_only",
                               "<?php\nnamespace App { function boot() {} }\nfunction after() {}\n",
                               {{"NAMESPACE", "App", "", 1, 10},
                                {"METHOD", "App.boot", "App", 1, 25},
                                {"METHOD", "after", "", 2, 9}}},
                      DeclCase{"unnamed_braced_namespace_yields_nothing",
                               "<?php\nnamespace { class Z {} }\n",
                               {{"TYPE", "Z", "", 1, 18}}},
                      DeclCase{"closures_assigned_to_variables_are_methods_without_the_dollar",
                               "<?php\n"
                               "$handler = function() {};\n"
                               "$double = fn($x) => $x * 2;\n"
                               "$list[0] = function() {};\n"
                               "$count = 3;\n",
                               {{"METHOD", "handler", "", 1, 1}, {"METHOD", "double", "", 2, 1}}},
                      DeclCase{"closures_assigned_to_properties_of_this_or_a_class_are_methods",
                               "<?php\n"
                               "class A { function init() {\n"
                               "  self::$k = function() {};\n"
                               "  $this->h = fn($x) => $x;\n"
                               "  Registry::$f = function() {};\n"
                               "  $this->n = 3;\n"
                               "  $other->h = function() {};\n"
                               "} }\n",
                               {{"TYPE", "A", "", 1, 6},
                                {"METHOD", "A.init", "A", 1, 19},
                                {"METHOD", "A.init.k", "A.init", 2, 9},
                                {"METHOD", "A.init.h", "A.init", 3, 9},
                                {"METHOD", "A.init.Registry.f", "A.init", 4, 13}}},
                      DeclCase{"interface_trait_and_enum_are_types_with_their_methods",
                               "<?php\n"
                               "interface Shape { public function area(); }\n"
                               "trait Named { function name() {} }\n"
                               "enum Suit { case Hearts; const X = 1; public function label() {} }\n",
                               {{"TYPE", "Shape", "", 1, 10},
                                {"METHOD", "Shape.area", "Shape", 1, 34},
                                {"TYPE", "Named", "", 2, 6},
                                {"METHOD", "Named.name", "Named", 2, 23},
                                {"TYPE", "Suit", "", 3, 5},
                                {"METHOD", "Suit.label", "Suit", 3, 54}}},
                      DeclCase{"properties_constants_and_closures_inside_methods",
                               "<?php\n"
                               "const LIMIT = 3;\n"
                               "class Cart {\n"
                               "  private $items = [];\n"
                               "  const MAX = 9;\n"
                               "  function add() { $check = fn() => true; }\n"
                               "}\n",
                               {{"TYPE", "Cart", "", 2, 6},
                                {"METHOD", "Cart.add", "Cart", 5, 11},
                                {"METHOD", "Cart.add.check", "Cart.add", 5, 20}}}),
    [](const auto& info) { return info.param.label; });

TEST(PhpRulesPartial, BrokenStatementNamespaceQualifiesNothing) {
  // The namespace name is missing: no header, so the class stands alone.
  const std::string source = "<?php\nnamespace ;\nclass User { function save() {} }\n";
  const ParsedSyntax parsed = extract_source("php", source);
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  // The class takes neither a prefix nor a parent from the broken line, yet save still nests in
  // it. Its column is 22: "class User { " takes 13 and "function " 9.
  const std::vector<DeclRow> expected = {{"TYPE", "User", "", 2, 6}, {"METHOD", "User.save", "User", 2, 22}};
  EXPECT_EQ(rows_of(parsed), expected);
  // The row comparison sees only what a row holds. This call examines the parsed result itself
  // against the source text, so consistency is checked for a tree with errors too.
  expect_invariants(parsed, source);
}

TEST(PhpRulesSample, LargeFileKeepsInvariants) {
  // This call states the expected state outright and ends with one number instead of a map by
  // kind. The four rows pick one case each: the namespace, a method of Status, sum nested inside
  // Order.price, and formatter directly under Shop. The column of formatter is 1, where a name
  // stands when a dollar sign opens the line. All of them are fixed positions in orders.php and
  // move with its text.
  expect_sample("php", "orders.php", STATE_PARSED,
                {{"NAMESPACE", "Shop", "", 4, 10},
                 {"METHOD", "Shop.Status.label", "Shop.Status", 39, 20},
                 {"METHOD", "Shop.Order.price.sum", "Shop.Order.price", 111, 9},
                 {"METHOD", "Shop.formatter", "Shop", 149, 1}},
                29);
}

TEST(PhpRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  // The sample is read in place, as nothing else here needs the text. The result must be above 12,
  // the same bound that the Go, Java and Kotlin samples have to pass.
  EXPECT_GT(extract_truncations("php", read_rule_sample("orders.php"), 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
