// Declaration rules of Python, JavaScript, TypeScript and TSX: snippets and
// the declarations they yield (kind, qualified name, parent, name position).
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// The fixture is empty and exists to give the Python cases a suite name of their own, which keeps
// their labels apart from those of the other languages.
class PythonRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(PythonRules, YieldsTheDeclarations) { expect_case("python", GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PythonRules,
    ::testing::Values(DeclCase{"class_members_and_nested_class",
                               "class Outer:\n"
                               "    def run(self): pass\n"
                               "    class Inner: pass\n",
                               {{"TYPE", "Outer", "", 0, 6},
                                {"METHOD", "Outer.run", "Outer", 1, 8},
                                {"TYPE", "Outer.Inner", "Outer", 2, 10}}},
                      DeclCase{"nested_function_belongs_to_its_function",
                               "def g():\n"
                               "    def f(): pass\n",
                               {{"METHOD", "g", "", 0, 4}, {"METHOD", "g.f", "g", 1, 8}}},
                      DeclCase{"decorators_are_not_declarations",
                               "@app.route('/')\n"
                               "@cached\n"
                               "def index(): pass\n",
                               {{"METHOD", "index", "", 2, 4}}},
                      DeclCase{"lambda_bound_to_a_name_is_a_method",
                               "square = lambda x: x * x\n",
                               {{"METHOD", "square", "", 0, 0}}},
                      DeclCase{"lambdas_not_bound_to_a_plain_name_and_plain_assignments_are_not",
                               "obj.handler = lambda: 0\n"
                               "items[0] = lambda: 0\n"
                               "n = 3\n"
                               "f(lambda: 1)\n",
                               {}},
                      DeclCase{"type_alias", "type Vector = list[float]\n", {{"TYPE", "Vector", "", 0, 5}}},
                      DeclCase{"generic_type_alias_keeps_its_parameters",
                               "type Pair[T] = tuple[T, T]\n",
                               {{"TYPE", "Pair[T]", "", 0, 5}}},
                      DeclCase{"imports_and_calls_are_not_declarations",
                               "import os\n"
                               "from a import b\n"
                               "print(1)\n",
                               {}},
                      DeclCase{"lambda_class_attribute_is_a_method",
                               "class A:\n"
                               "    x = lambda self: 1\n",
                               {{"TYPE", "A", "", 0, 6}, {"METHOD", "A.x", "A", 1, 4}}}),
    [](const auto& info) { return info.param.label; });

TEST(PythonRulesPartial, BrokenNameIsWalkedThrough) {
  // `def` with no name: the function is not a declaration, but what it
  // holds is found under the enclosing scope.
  const std::string source = "class K:\n    def (self):\n        def inner(): pass\n";
  // The source goes through extract_source directly because this test also checks the parse state,
  // which the row tables do not carry.
  const ParsedSyntax parsed = extract_source("python", source, "b.py");
  // The missing name must leave a mark on the result: the file counts as partial even though
  // usable declarations were found in it.
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  const std::vector<DeclRow> expected = {{"TYPE", "K", "", 0, 6}, {"METHOD", "K.inner", "K", 2, 12}};
  EXPECT_EQ(rows_of(parsed), expected);
  // The invariants are checked against the same source even for this broken input. The checks
  // above are EXPECTs, so a mismatch in the rows does not keep this one from running.
  expect_invariants(parsed, source);
}

// The byte range and the line and column of a declaration do not start at the same place when
// decorators are present, so each is checked on its own.
TEST(PythonRulesSpan, DecoratedDeclarationStartsAtTheFirstDecorator) {
  const std::string source = "x = 1\n@first\n@second\nclass C:\n    pass\n";
  const ParsedSyntax parsed = extract_source("python", source, "d.py");
  // `x = 1` must yield no symbol, which leaves the class as the only one. The ASSERT ends the test
  // on another count, before symbols[0] is read from a list that might be empty.
  ASSERT_EQ(parsed.symbols.size(), 1u);
  const Span& d = parsed.symbols[0].declaration;
  // `x = 1` and its newline take bytes 0 to 5, so byte 6 is the `@` of the first decorator.
  EXPECT_EQ(d.start_byte, 6);
  EXPECT_EQ(d.start_line, 3);
  EXPECT_EQ(d.start_character, 0);
  // The source is 39 bytes long and the end is 38, the offset of the last newline: the end is
  // exclusive and the newline stays outside the declaration.
  EXPECT_EQ(d.end_byte, static_cast<std::int64_t>(source.size() - 1));
}

// Only plain JavaScript runs through this suite; the TypeScript and TSX cases have fixtures of
// their own because each fixture's test passes one fixed language.
class JavaScriptRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(JavaScriptRules, YieldsTheDeclarations) { expect_case("javascript", GetParam()); }

// A function takes the name it is bound to, and its own name nests below that: `var f = function
// g() {}` gives `f` and `f.g`. A class expression works the other way round: only its own name
// counts, so `const E = class D {}` gives `D` without a parent. String keys keep their quotes,
// while computed and numeric keys yield nothing. For an assignment to a property the whole path is
// the name but the position is that of the last part, column 14 for `Foo.prototype.bar`. `this` is
// replaced by the enclosing function, giving `Ctor.tick`.
INSTANTIATE_TEST_SUITE_P(
    Cases, JavaScriptRules,
    ::testing::Values(
        DeclCase{"arrow_function_constant", "const add = (a, b) => a + b;\n", {{"METHOD", "add", "", 0, 6}}},
        DeclCase{"values_and_destructuring_are_not_declarations",
                 "const n = 1, o = {}, c = make();\n"
                 "const {a, b} = () => 1;\n",
                 {}},
        DeclCase{"named_function_expression_nests_under_its_variable",
                 "var f = function g() {};\n",
                 {{"METHOD", "f", "", 0, 4}, {"METHOD", "f.g", "f", 0, 17}}},
        DeclCase{"generator_function_expression", "let k = function* () {};\n", {{"METHOD", "k", "", 0, 4}}},
        DeclCase{"class_expression_only_when_named",
                 "const C = class {};\n"
                 "const E = class D {};\n",
                 {{"TYPE", "D", "", 1, 16}}},
        DeclCase{"class_methods_and_function_fields",
                 "class A {\n"
                 "  run() {}\n"
                 "  handler = () => 1;\n"
                 "  count = 3;\n"
                 "  #p = () => 2;\n"
                 "}\n",
                 {{"TYPE", "A", "", 0, 6},
                  {"METHOD", "A.run", "A", 1, 2},
                  {"METHOD", "A.handler", "A", 2, 2},
                  {"METHOD", "A.#p", "A", 4, 2}}},
        DeclCase{"object_literal_function_members",
                 "function outer() {\n"
                 "  return {\n"
                 "    get: function () {},\n"
                 "    \"del-item\": () => 1,\n"
                 "    [key]: () => 2,\n"
                 "    3: () => 3,\n"
                 "    save() {},\n"
                 "    n: 4,\n"
                 "  };\n"
                 "}\n",
                 {{"METHOD", "outer", "", 0, 9},
                  {"METHOD", "outer.get", "outer", 2, 4},
                  {"METHOD", "outer.\"del-item\"", "outer", 3, 4},
                  {"METHOD", "outer.save", "outer", 6, 4}}},
        DeclCase{"exported_function_and_anonymous_default",
                 "export function ex() {}\n"
                 "export default function () {}\n",
                 {{"METHOD", "ex", "", 0, 16}}},
        DeclCase{"generator_declaration_and_anonymous_callback",
                 "function* gen() {}\n"
                 "setTimeout(function () {});\n",
                 {{"METHOD", "gen", "", 0, 10}}},
        DeclCase{"named_class_inside_an_object_literal",
                 "const o = { C: class K {} };\n",
                 {{"TYPE", "K", "", 0, 21}}},
        DeclCase{"import_and_export_lists_are_not_declarations",
                 "import x from 'y';\n"
                 "export { x };\n",
                 {}},
        DeclCase{"export_without_a_declaration_is_walked",
                 "export default (function named() {});\n"
                 "export default class Foo {}\n",
                 {{"METHOD", "named", "", 0, 25}, {"TYPE", "Foo", "", 1, 21}}},
        DeclCase{"exported_list_keeps_the_functions",
                 "export const a = () => 1, b = 2;\n",
                 {{"METHOD", "a", "", 0, 13}}},
        DeclCase{"functions_assigned_to_properties_and_names",
                 "Foo.prototype.bar = function () {};\n"
                 "module.exports.x = (a) => a;\n"
                 "obj.run = function* () {};\n"
                 "function Ctor() {\n"
                 "  this.tick = function () {};\n"
                 "}\n"
                 "exports.y = function named() {};\n"
                 "_typeof = function (o) {};\n",
                 {{"METHOD", "Foo.prototype.bar", "", 0, 14},
                  {"METHOD", "module.exports.x", "", 1, 15},
                  {"METHOD", "obj.run", "", 2, 4},
                  {"METHOD", "Ctor", "", 3, 9},
                  {"METHOD", "Ctor.tick", "Ctor", 4, 7},
                  {"METHOD", "exports.y", "", 6, 8},
                  {"METHOD", "exports.y.named", "exports.y", 6, 21},
                  {"METHOD", "_typeof", "", 7, 0}}},
        DeclCase{"property_assignments_of_values_calls_and_computed_targets_are_not",
                 "a.b = 3;\n"
                 "a.c = make(function () {});\n"
                 "a[k].m = function () {};\n"
                 "f().g = () => 1;\n"
                 "a.d += () => 1;\n"
                 "n = m;\n",
                 {}}),
    [](const auto& info) { return info.param.label; });

// The three grammars must agree on this, so one source runs through each of them and every message
// names the language that failed.
TEST(JavaScriptRulesSpan, ExportedDeclarationCoversTheKeyword) {
  for (const std::string language : {"javascript", "typescript", "tsx"}) {
    const std::string source = "let a = 1;\nexport function f() {}\n";
    const ParsedSyntax parsed = extract_source(language, source, "e");
    // `let a = 1` binds a plain value and yields no symbol, so the function is the only one. A
    // failure here leaves the whole test, and the remaining languages are then not tried.
    ASSERT_EQ(parsed.symbols.size(), 1u) << language;
    const Span& d = parsed.symbols[0].declaration;
    // The first line takes ten characters and a newline, which puts `export` at byte 11.
    EXPECT_EQ(d.start_byte, 11) << language;      // the `export` keyword
    EXPECT_EQ(d.start_character, 7) << language;  // the inner declaration's column
    // The source has 34 bytes, so the end is 33, just past the closing brace and before the final
    // newline.
    EXPECT_EQ(d.end_byte, static_cast<std::int64_t>(source.size() - 1)) << language;
  }
}

// These cases cover what TypeScript adds to the JavaScript rules, such as interfaces, namespaces,
// type aliases, enums and signatures without a body.
class TypeScriptRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(TypeScriptRules, YieldsTheDeclarations) { expect_case("typescript", GetParam()); }

// A signature without a body is a METHOD like any other, which is why `area()` in an interface,
// `abstract run()` and each of the three `f` overloads get a row; properties such as `name:
// string` and enum members such as `Red` get none. A dotted namespace is a single row named `A.B`,
// not two nested ones. The ambient module keeps its quotes in the name, and its column 15 is that
// of the opening quote. Modifiers only move the column: `run` is at 11, after two spaces and
// `abstract `.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeScriptRules,
    ::testing::Values(
        DeclCase{"interface_methods_not_properties",
                 "interface Shape {\n"
                 "  area(): number;\n"
                 "  name: string;\n"
                 "}\n",
                 {{"TYPE", "Shape", "", 0, 10}, {"METHOD", "Shape.area", "Shape", 1, 2}}},
        DeclCase{"namespace_with_exported_function",
                 "namespace Geometry {\n"
                 "  export function area() {}\n"
                 "}\n",
                 {{"NAMESPACE", "Geometry", "", 0, 10}, {"METHOD", "Geometry.area", "Geometry", 1, 18}}},
        DeclCase{"dotted_namespace_and_ambient_module",
                 "namespace A.B { }\n"
                 "declare module \"m\" { }\n",
                 {{"NAMESPACE", "A.B", "", 0, 10}, {"NAMESPACE", "\"m\"", "", 1, 15}}},
        DeclCase{"each_overload_signature_is_a_declaration",
                 "function f(a: string): void;\n"
                 "function f(a: number): void;\n"
                 "function f(a: any) {}\n",
                 {{"METHOD", "f", "", 0, 9}, {"METHOD", "f", "", 1, 9}, {"METHOD", "f", "", 2, 9}}},
        DeclCase{"abstract_class_methods_and_function_fields",
                 "abstract class Base {\n"
                 "  abstract run(): void;\n"
                 "  h = () => 1;\n"
                 "  n = 2;\n"
                 "}\n",
                 {{"TYPE", "Base", "", 0, 15},
                  {"METHOD", "Base.run", "Base", 1, 11},
                  {"METHOD", "Base.h", "Base", 2, 2}}},
        DeclCase{"type_alias_enum_and_class",
                 "type Id = string;\n"
                 "enum Color { Red }\n"
                 "class P { m() {} }\n",
                 {{"TYPE", "Id", "", 0, 5},
                  {"TYPE", "Color", "", 1, 5},
                  {"TYPE", "P", "", 2, 6},
                  {"METHOD", "P.m", "P", 2, 10}}},
        DeclCase{"exported_async_arrow", "export const g = async () => 1;\n", {{"METHOD", "g", "", 0, 13}}}),
    [](const auto& info) { return info.param.label; });

// All three declarations share the qualified name `f`, so the name alone cannot tell them apart;
// the symbol id has to differ between one overload and the next.
TEST(TypeScriptRulesIds, OverloadsHaveDistinctIds) {
  const ParsedSyntax parsed = extract_source(
      "typescript", "function f(): void;\nfunction f(a: number): void;\nfunction f(a?: any) {}\n", "o.ts");
  // The count is asserted first because the comparisons below index the list up to element 2.
  ASSERT_EQ(parsed.symbols.size(), 3u);
  EXPECT_NE(parsed.symbols[0].symbol, parsed.symbols[1].symbol);
  EXPECT_NE(parsed.symbols[1].symbol, parsed.symbols[2].symbol);
}

// TSX is parsed as a language of its own, so it needs separate cases even for constructs that
// TypeScript already covers.
class TsxRules : public ::testing::TestWithParam<DeclCase> {};

TEST_P(TsxRules, YieldsTheDeclarations) { expect_case("tsx", GetParam()); }

// Markup must not add rows: `onClick` appears again as an attribute and as its value, yet only the
// constant bound to the arrow function counts, at column 8 after two spaces and `const `. It
// belongs to `App`, whose column 16 lies past `export function `.
INSTANTIATE_TEST_SUITE_P(
    Cases, TsxRules,
    ::testing::Values(DeclCase{"component_with_an_inner_handler",
                               "export function App() {\n"
                               "  const onClick = () => 1;\n"
                               "  return <div onClick={onClick}><b/></div>;\n"
                               "}\n",
                               {{"METHOD", "App", "", 0, 16}, {"METHOD", "App.onClick", "App", 1, 8}}},
                      DeclCase{
                          "interface", "interface Props { x: number }\n", {{"TYPE", "Props", "", 0, 10}}}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace trevik::syntax::testing
