// Kotlin declarations: the package header, classes and objects, companion
// objects with and without a name, type aliases and lambda properties.
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// Checks the rows that Kotlin source yields, with most of the weight on names that are optional or
// easily misread. Table cases separate named from unnamed companion objects, and properties
// holding a lambda from those that merely mention a function. The sample tests then look for the
// same rules in Orders.kt, first whole and then truncated. A row gives kind, qualified name,
// parent and the zero-based line and column of the name.
class KotlinRules : public ::testing::TestWithParam<DeclCase> {};

// The test body fixes the language, so a new case needs only a label, a source and its rows.
TEST_P(KotlinRules, YieldsTheDeclarations) { expect_case("kotlin", GetParam()); }

// The two companion cases differ by one word. Without a name the companion gives no row and create
// is a.b.C.create. With the name Factory it gives a TYPE row at column 21 (4 spaces, "companion "
// 10, "object " 7) and create moves under a.b.C.Factory. A property counts as a METHOD only when
// its value is itself a lambda, so a function reference, a destructured pair, a delegate and a
// bare function type give an empty list. A comment between the equals sign and the lambda changes
// nothing, and the row stays on the name's line.
INSTANTIATE_TEST_SUITE_P(
    Cases, KotlinRules,
    ::testing::Values(DeclCase{"package_and_unnamed_companion",
                               "package a.b\n"
                               "\n"
                               "class C {\n"
                               "    companion object {\n"
                               "        fun create(): C = C()\n"
                               "    }\n"
                               "}\n",
                               {{"NAMESPACE", "a.b", "", 0, 8},
                                {"TYPE", "a.b.C", "a.b", 2, 6},
                                {"METHOD", "a.b.C.create", "a.b.C", 4, 12}}},
                      DeclCase{"named_companion_qualifies_its_members",
                               "package a.b\n"
                               "\n"
                               "class C {\n"
                               "    companion object Factory {\n"
                               "        fun create(): C = C()\n"
                               "    }\n"
                               "}\n",
                               {{"NAMESPACE", "a.b", "", 0, 8},
                                {"TYPE", "a.b.C", "a.b", 2, 6},
                                {"TYPE", "a.b.C.Factory", "a.b.C", 3, 21},
                                {"METHOD", "a.b.C.Factory.create", "a.b.C.Factory", 4, 12}}},
                      DeclCase{"single_segment_package",
                               "package app\nfun main() {}\n",
                               {{"NAMESPACE", "app", "", 0, 8}, {"METHOD", "app.main", "app", 1, 4}}},
                      DeclCase{"object_alias_and_lambda_property",
                               "object Registry\n"
                               "typealias Name = String\n"
                               "val greet = { who: String -> \"hi $who\" }\n",
                               {{"TYPE", "Registry", "", 0, 7},
                                {"TYPE", "Name", "", 1, 10},
                                {"METHOD", "greet", "", 2, 4}}},
                      DeclCase{"properties_that_are_not_functions",
                               "val ref = ::println\n"
                               "val n: Int = 1\n"
                               "val (a, b) = Pair({ 1 }, { 2 })\n"
                               "val lazyValue by lazy { 0 }\n"
                               "var late: () -> Unit\n",
                               {}},
                      DeclCase{"comment_between_equals_and_lambda",
                               "val f = /* adds one */ { x: Int -> x + 1 }\n"
                               "val g = // next line\n    { 0 }\n",
                               {{"METHOD", "f", "", 0, 4}, {"METHOD", "g", "", 1, 4}}},
                      DeclCase{"typed_lambda_property_in_a_function",
                               "fun outer() {\n    val inc: (Int) -> Int = { it + 1 }\n}\n",
                               {{"METHOD", "outer", "", 0, 4}, {"METHOD", "outer.inc", "outer", 1, 8}}},
                      DeclCase{"interface_enum_and_data_classes_are_types",
                               "interface Shape {\n    fun area(): Double\n}\n"
                               "enum class Color { RED, GREEN }\n"
                               "data class Point(val x: Int)\n",
                               {{"TYPE", "Shape", "", 0, 10},
                                {"METHOD", "Shape.area", "Shape", 1, 8},
                                {"TYPE", "Color", "", 3, 11},
                                {"TYPE", "Point", "", 4, 11}}},
                      DeclCase{"extension_function_named_by_its_name_only",
                               "fun String.shout(): String = uppercase()\n",
                               {{"METHOD", "shout", "", 0, 11}}},
                      DeclCase{"constructors_init_blocks_and_accessors_yield_nothing",
                               "class K(val v: Int) {\n"
                               "    constructor() : this(0)\n"
                               "    init { println(v) }\n"
                               "    val twice: Int\n"
                               "        get() = v * 2\n"
                               "}\n",
                               {{"TYPE", "K", "", 0, 6}}}),
    [](const auto& info) { return info.param.label; });

TEST(KotlinRulesSample, LargeFileYieldsEveryKindOfMember) {
  // The package is one row with its full dotted name, placed where the first segment begins. Both
  // create and validator sit at column 12 with Order as their parent, because the unnamed
  // companion around them adds no segment, whereas make has Registry.Factory as its parent.
  // Functions nest as types do: format belongs to Order.describe and local to main. The 11 rows
  // are a selection, since the counts by kind add up to 40, and they must follow any edit that
  // moves lines in Orders.kt.
  expect_sample(
      "kotlin", "Orders.kt",
      {{"NAMESPACE", "com.example.orders", "", 2, 8},
       {"TYPE", "com.example.orders.Handler", "com.example.orders", 8, 10},
       // Overriding method in an enum entry's body belongs to the enum.
       {"METHOD", "com.example.orders.Status.next", "com.example.orders.Status", 19, 21},
       {"TYPE", "com.example.orders.Event.Tick", "com.example.orders.Event", 36, 11},
       {"METHOD", "com.example.orders.Order.onChange", "com.example.orders.Order", 45, 8},
       {"METHOD", "com.example.orders.Order.describe.format", "com.example.orders.Order.describe", 65, 12},
       // Members of the unnamed companion belong to the class itself.
       {"METHOD", "com.example.orders.Order.create", "com.example.orders.Order", 72, 12},
       {"METHOD", "com.example.orders.Order.validator", "com.example.orders.Order", 74, 12},
       {"METHOD", "com.example.orders.Registry.Factory.make", "com.example.orders.Registry.Factory", 85, 12},
       {"METHOD", "com.example.orders.square", "com.example.orders", 115, 4},
       {"METHOD", "com.example.orders.main.local", "com.example.orders.main", 124, 8}},
      {{"NAMESPACE", 1}, {"TYPE", 14}, {"METHOD", 25}});
}

// Input that ends early is a different case from a complete file with odd content: a class or
// function may be left open at the end, and the rows found before that point must still be
// consistent.
TEST(KotlinRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  const std::string source = read_rule_sample("Orders.kt");
  // The comparison excludes 12 itself, so at least 13 is needed. The count depends on the text of
  // Orders.kt as well as on the arguments, so a much shorter sample could fail here with the rules
  // unchanged.
  EXPECT_GT(extract_truncations("kotlin", source, 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
