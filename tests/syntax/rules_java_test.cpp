// Java declarations: types, members, the package header and modules.
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// Checks the rows that Java source yields, from short table cases up to the Inventory.java sample.
// The cases cover how a package or module names what follows it, how nested types and methods
// chain their qualified names, and which constructs give no row. The remaining tests take a source
// whose package name is missing, then the whole sample, then the sample cut short. Positions are
// zero-based and mark the declared name.
class JavaRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(JavaRules, YieldsTheDeclarations) { expect_case("java", GetParam()); }

// An annotation before the package moves the name but not its meaning: "@Deprecated " takes 12
// columns and "package " 8, so a.b is at 20. Constructors repeat the class name, as in Lone.Lone,
// and so does a compact one without a parameter list, as in Point.Point. An anonymous class has no
// name to add, so its run method becomes Outer.start.run under the method that creates it. In the
// same way g, written in the body of the constant X, belongs to the enum C.K.
INSTANTIATE_TEST_SUITE_P(
    Cases, JavaRules,
    ::testing::Values(
        DeclCase{"package_qualifies_top_level_and_nested",
                 "package com.example;\n"
                 "import java.util.List;\n"
                 "class Outer {\n"
                 "  void run() {}\n"
                 "  static class Inner {}\n"
                 "}\n",
                 {{"NAMESPACE", "com.example", "", 0, 8},
                  {"TYPE", "com.example.Outer", "com.example", 2, 6},
                  {"METHOD", "com.example.Outer.run", "com.example.Outer", 3, 7},
                  {"TYPE", "com.example.Outer.Inner", "com.example.Outer", 4, 15}}},
        DeclCase{"no_package",
                 "public class Lone { Lone() {} }\n",
                 {{"TYPE", "Lone", "", 0, 13}, {"METHOD", "Lone.Lone", "Lone", 0, 20}}},
        DeclCase{"annotated_package_takes_the_identifier",
                 "@Deprecated package a.b;\ninterface I { int size(); }\n",
                 {{"NAMESPACE", "a.b", "", 0, 20},
                  {"TYPE", "a.b.I", "a.b", 1, 10},
                  {"METHOD", "a.b.I.size", "a.b.I", 1, 18}}},
        DeclCase{"single_segment_package",
                 "package app;\nenum E { A, B; void f() {} }\n",
                 {{"NAMESPACE", "app", "", 0, 8},
                  {"TYPE", "app.E", "app", 1, 5},
                  {"METHOD", "app.E.f", "app.E", 1, 20}}},
        DeclCase{"record_with_compact_constructor",
                 "record Point(int x, int y) {\n  Point {\n  }\n  int sum() { return x + y; }\n}\n",
                 {{"TYPE", "Point", "", 0, 7},
                  {"METHOD", "Point.Point", "Point", 1, 2},
                  {"METHOD", "Point.sum", "Point", 3, 6}}},
        DeclCase{"annotation_type_with_element",
                 "@interface Tag { String value(); }\n",
                 {{"TYPE", "Tag", "", 0, 11}, {"METHOD", "Tag.value", "Tag", 0, 24}}},
        DeclCase{"module_named_by_whole_dotted_name",
                 "module com.example.app { requires java.base; }\n",
                 {{"NAMESPACE", "com.example.app", "", 0, 7}}},
        DeclCase{"anonymous_class_method_belongs_to_enclosing_method",
                 "class Outer {\n"
                 "  void start() {\n"
                 "    Runnable r = new Runnable() { public void run() {} };\n"
                 "  }\n"
                 "}\n",
                 {{"TYPE", "Outer", "", 0, 6},
                  {"METHOD", "Outer.start", "Outer", 1, 7},
                  {"METHOD", "Outer.start.run", "Outer.start", 2, 46}}},
        DeclCase{"fields_constants_lambdas_and_blocks_are_not_declarations",
                 "class C {\n"
                 "  int n = 1;\n"
                 "  static { n = 2; }\n"
                 "  Runnable r = () -> {};\n"
                 "  enum K { X { void g() {} } }\n"
                 "}\n",
                 {{"TYPE", "C", "", 0, 6}, {"TYPE", "C.K", "C", 4, 7}, {"METHOD", "C.K.g", "C.K", 4, 20}}}),
    [](const auto& info) { return info.param.label; });

TEST(JavaRulesPartial, BrokenPackageNameLeavesDeclarationsUnqualified) {
  // The package name is missing: no header, so the class stands alone.
  const std::string source = "package ;\nclass A { void m() {} }\n";
  const ParsedSyntax parsed = extract_source("java", source);
  // The syntax error makes the result partial rather than failed, so the declarations after the
  // broken line are still there to compare.
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  // Only the package prefix is lost. Nesting still works, so m is named A.m with A as its parent.
  // Its column is 15, as "class A { " takes 10 columns and "void " 5.
  const std::vector<DeclRow> expected = {{"TYPE", "A", "", 1, 6}, {"METHOD", "A.m", "A", 1, 15}};
  EXPECT_EQ(rows_of(parsed), expected);
}

TEST(JavaRulesSample, LargeFileYieldsEveryKindOfMember) {
  expect_sample(
      "java", "Inventory.java",
      {{"NAMESPACE", "com.example.inventory", "", 4, 8},
       // Both constructors, told apart by their spans.
       {"METHOD", "com.example.inventory.Inventory.Inventory", "com.example.inventory.Inventory", 31, 11},
       {"METHOD", "com.example.inventory.Inventory.Inventory", "com.example.inventory.Inventory", 35, 11},
       {"METHOD", "com.example.inventory.Inventory.Item.Item", "com.example.inventory.Inventory.Item", 42,
        15},
       // A method in an enum constant's body belongs to the enum.
       {"METHOD", "com.example.inventory.Inventory.Category.label",
        "com.example.inventory.Inventory.Category", 69, 19},
       {"METHOD", "com.example.inventory.Inventory.Audited.by", "com.example.inventory.Inventory.Audited", 92,
        15},
       {"METHOD", "com.example.inventory.Inventory.start.log", "com.example.inventory.Inventory.start", 136,
        25},
       {"METHOD", "com.example.inventory.Inventory.start.run", "com.example.inventory.Inventory.start", 141,
        24},
       {"METHOD", "com.example.inventory.Inventory.Snapshot.Cursor.next",
        "com.example.inventory.Inventory.Snapshot.Cursor", 181, 14},
       {"TYPE", "com.example.inventory.Inventory.main.Local", "com.example.inventory.Inventory.main", 226,
        14},
       // Top-level declarations after the main class still take the package.
       {"TYPE", "com.example.inventory.Repository", "com.example.inventory", 235, 10},
       {"METHOD", "com.example.inventory.Unit.factor", "com.example.inventory.Unit", 247, 11}},
      {{"NAMESPACE", 1}, {"TYPE", 14}, {"METHOD", 40}});
}

TEST(JavaRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  // The text is loaded whole and shortened only by the helper, so this test and the one above
  // depend on the same sample file.
  const std::string source = read_rule_sample("Inventory.java");
  // A result of exactly 12 is not enough. A shorter sample or another third argument may change
  // the result, so weigh this bound again with either.
  EXPECT_GT(extract_truncations("java", source, 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
