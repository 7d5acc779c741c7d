// Scala declarations: package clauses as headers or with a body, objects,
// traits, package objects, methods and lambda vals.
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// Pins down the rows yielded for Scala source, above all how far a package clause reaches. A
// clause without braces qualifies what follows it in the file, while a braced one qualifies only
// its body. Small snippets cover these scopes and the choice of which members count as
// declarations; the Shapes.scala sample then checks deeper nesting, same-named types and truncated
// input.
class ScalaRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(ScalaRules, YieldsTheDeclarations) { expect_case("scala", GetParam()); }

// Two header clauses nest instead of replacing each other: "package a" then "package b" yields a
// and a.b, and class C becomes a.b.C with parent a.b. A package object is a TYPE, not a NAMESPACE,
// and its column is that of the name: "package object " is 15 characters long. Among bindings,
// only a val with a lambda becomes a METHOD; a var holding the same kind of lambda, a plain value
// and a tuple pattern yield no row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalaRules,
    ::testing::Values(
        DeclCase{"header_package_qualifies_the_file",
                 "package a.b\n"
                 "\n"
                 "object Main {\n"
                 "  def main(args: Array[String]): Unit = {}\n"
                 "}\n",
                 {{"NAMESPACE", "a.b", "", 0, 8},
                  {"TYPE", "a.b.Main", "a.b", 2, 7},
                  {"METHOD", "a.b.Main.main", "a.b.Main", 3, 6}}},
        DeclCase{"braced_package_scopes_only_its_body",
                 "package a {\n"
                 "  class K\n"
                 "}\n"
                 "class After\n",
                 {{"NAMESPACE", "a", "", 0, 8}, {"TYPE", "a.K", "a", 1, 8}, {"TYPE", "After", "", 3, 6}}},
        DeclCase{
            "consecutive_header_clauses_chain",
            "package a\npackage b\n\nclass C\n",
            {{"NAMESPACE", "a", "", 0, 8}, {"NAMESPACE", "a.b", "a", 1, 8}, {"TYPE", "a.b.C", "a.b", 3, 6}}},
        DeclCase{"vals_bound_to_lambdas_only",
                 "object O {\n"
                 "  val twice = (x: Int) => x * 2\n"
                 "  val n = 1\n"
                 "  var f = (x: Int) => x\n"
                 "  val (p, q) = (1, 2)\n"
                 "}\n",
                 {{"TYPE", "O", "", 0, 7}, {"METHOD", "O.twice", "O", 1, 6}}},
        DeclCase{"trait_with_abstract_method_and_type_member",
                 "trait T {\n  type Elem\n  def size: Int\n  def empty: Boolean = size == 0\n}\n",
                 {{"TYPE", "T", "", 0, 6},
                  {"TYPE", "T.Elem", "T", 1, 7},
                  {"METHOD", "T.size", "T", 2, 6},
                  {"METHOD", "T.empty", "T", 3, 6}}},
        DeclCase{
            "package_object_and_case_class",
            "package object util {\n  def id[A](a: A): A = a\n}\ncase class P(x: Int)\n",
            {{"TYPE", "util", "", 0, 15}, {"METHOD", "util.id", "util", 1, 6}, {"TYPE", "P", "", 3, 11}}}),
    [](const auto& info) { return info.param.label; });

TEST(ScalaRulesSample, LargeFileYieldsEveryKindOfMember) {
  // Rows are matched on line and column as well as name, which is what keeps the two Circle rows
  // apart; by qualified name and parent they are identical, so neither can serve as a unique key.
  // A method inside another method takes it as parent, as header does with report. The totals come
  // to 2 + 14 + 32 = 48 rows.
  expect_sample(
      "scala", "Shapes.scala",
      {{"NAMESPACE", "com.example.shapes", "com.example", 1, 8},
       {"METHOD", "com.example.shapes.Shape.area", "com.example.shapes.Shape", 7, 6},
       // A class and its companion object: same name, different spans.
       {"TYPE", "com.example.shapes.Circle", "com.example.shapes", 29, 6},
       {"TYPE", "com.example.shapes.Circle", "com.example.shapes", 35, 7},
       {"METHOD", "com.example.shapes.Circle.scale", "com.example.shapes.Circle", 38, 6},
       {"TYPE", "com.example.shapes.Area", "com.example.shapes", 41, 5},
       {"METHOD", "com.example.shapes.Registry.byName", "com.example.shapes.Registry", 47, 6},
       {"METHOD", "com.example.shapes.Registry.report.header", "com.example.shapes.Registry.report", 68, 8},
       {"TYPE", "com.example.shapes.util", "com.example.shapes", 90, 15},
       // Methods of an anonymous class belong to the enclosing method.
       {"METHOD", "com.example.shapes.Main.main.area", "com.example.shapes.Main.main", 103, 10}},
      {{"NAMESPACE", 2}, {"TYPE", 14}, {"METHOD", 32}});
}

TEST(ScalaRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  const std::string source = read_rule_sample("Shapes.scala");
  // The returned count has to exceed 12; equality is a failure.
  EXPECT_GT(extract_truncations("scala", source, 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
