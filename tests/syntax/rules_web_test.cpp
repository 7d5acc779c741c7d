// Declaration rules of Python, JavaScript, TypeScript and TSX: snippets and
// the rows they yield (qualified name, kind, parent's qualified name).
#include <gtest/gtest.h>

#include "syntax/syntax.hpp"
#include "syntax_test_support.hpp"

namespace trevik::syntax {
namespace {

void check(const std::vector<RuleCase>& cases) { check_rule_cases(cases); }

TEST(PythonRule, Declarations) {
  check({
      {"python",
       "class Outer:\n    def run(self): pass\n    class Inner: pass\n",
       {{"Outer", "TYPE", ""}, {"Outer.run", "METHOD", "Outer"}, {"Outer.Inner", "TYPE", "Outer"}}},
      {"python", "def g():\n    def f(): pass\n", {{"g", "METHOD", ""}, {"g.f", "METHOD", "g"}}},
      {"python", "@app.route('/')\n@cached\ndef index(): pass\n", {{"index", "METHOD", ""}}},
      {"python", "square = lambda x: x * x\n", {{"square", "METHOD", ""}}},
      {"python", "obj.handler = lambda: 0\nitems[0] = lambda: 0\nn = 3\nf(lambda: 1)\n", {}},
      {"python", "type Vector = list[float]\n", {{"Vector", "TYPE", ""}}},
      {"python", "type Pair[T] = tuple[T, T]\n", {{"Pair[T]", "TYPE", ""}}},
      {"python", "import os\nfrom a import b\nprint(1)\n", {}},
      {"python", "class A:\n    x = lambda self: 1\n", {{"A", "TYPE", ""}, {"A.x", "METHOD", "A"}}},
  });
}

TEST(PythonRule, BrokenNameIsWalkedThrough) {
  // `def` with no name: the function is not a declaration, but what it
  // holds is found under the enclosing scope.
  ParserPool pool;
  const std::string source = "class K:\n    def (self):\n        def inner(): pass\n";
  const ParsedSyntax parsed = extract_file("b.py", source, "python", pool);
  EXPECT_EQ(parsed.state, "partial");
  EXPECT_EQ(rows_of(parsed.symbols), (std::vector<Row>{{"K", "TYPE", ""}, {"K.inner", "METHOD", "K"}}));
}

TEST(PythonRule, DecoratedDeclarationSpanStartsAtTheFirstDecorator) {
  ParserPool pool;
  const std::string source = "x = 1\n@first\n@second\nclass C:\n    pass\n";
  const ParsedSyntax parsed = extract_file("d.py", source, "python", pool);
  ASSERT_EQ(parsed.symbols.size(), 1u);
  const Span& d = parsed.symbols[0].declaration;
  EXPECT_EQ(d.start_byte, 6);
  EXPECT_EQ(d.start_line, 3);
  EXPECT_EQ(d.start_character, 0);
  EXPECT_EQ(d.end_byte, static_cast<std::int64_t>(source.size() - 1));
}

TEST(JavaScriptRule, Declarations) {
  check({
      {"javascript", "const add = (a, b) => a + b;\n", {{"add", "METHOD", ""}}},
      {"javascript", "const n = 1, o = {}, c = make();\nconst {a, b} = () => 1;\n", {}},
      {"javascript", "var f = function g() {};\n", {{"f", "METHOD", ""}, {"f.g", "METHOD", "f"}}},
      {"javascript", "let k = function* () {};\n", {{"k", "METHOD", ""}}},
      {"javascript", "const C = class {};\nconst E = class D {};\n", {{"D", "TYPE", ""}}},
      {"javascript",
       "class A {\n  run() {}\n  handler = () => 1;\n  count = 3;\n  #p = () => 2;\n}\n",
       {{"A", "TYPE", ""},
        {"A.run", "METHOD", "A"},
        {"A.handler", "METHOD", "A"},
        {"A.#p", "METHOD", "A"}}},
      {"javascript",
       "function outer() {\n  return {\n    get: function () {},\n    \"del-item\": () => 1,\n"
       "    [key]: () => 2,\n    3: () => 3,\n    save() {},\n    n: 4,\n  };\n}\n",
       {{"outer", "METHOD", ""},
        {"outer.get", "METHOD", "outer"},
        {"outer.\"del-item\"", "METHOD", "outer"},
        {"outer.save", "METHOD", "outer"}}},
      {"javascript", "export function ex() {}\nexport default function () {}\n",
       {{"ex", "METHOD", ""}}},
      {"javascript", "function* gen() {}\nsetTimeout(function () {});\n", {{"gen", "METHOD", ""}}},
      {"javascript", "const o = { C: class K {} };\n", {{"K", "TYPE", ""}}},
      {"javascript", "import x from 'y';\nexport { x };\n", {}},
      // An export without a declaration is walked like any other node.
      {"javascript", "export default (function named() {});\nexport default class Foo {}\n",
       {{"named", "METHOD", ""}, {"Foo", "TYPE", ""}}},
      {"javascript", "export const a = () => 1, b = 2;\n", {{"a", "METHOD", ""}}},
  });
}

TEST(JavaScriptRule, ExportedDeclarationSpanCoversTheKeyword) {
  ParserPool pool;
  for (const std::string language : {"javascript", "typescript", "tsx"}) {
    const std::string source = "let a = 1;\nexport function f() {}\n";
    const ParsedSyntax parsed = extract_file("e", source, language, pool);
    ASSERT_EQ(parsed.symbols.size(), 1u) << language;
    const Span& d = parsed.symbols[0].declaration;
    EXPECT_EQ(d.start_byte, 11) << language;  // the `export` keyword
    EXPECT_EQ(d.start_character, 7) << language;  // the inner declaration's column
    EXPECT_EQ(d.end_byte, static_cast<std::int64_t>(source.size() - 1)) << language;
  }
}

TEST(TypeScriptRule, Declarations) {
  const std::vector<RuleCase> cases = {
      {"typescript", "interface Shape {\n  area(): number;\n  name: string;\n}\n",
       {{"Shape", "TYPE", ""}, {"Shape.area", "METHOD", "Shape"}}},
      {"typescript", "namespace Geometry {\n  export function area() {}\n}\n",
       {{"Geometry", "NAMESPACE", ""}, {"Geometry.area", "METHOD", "Geometry"}}},
      {"typescript", "namespace A.B { }\ndeclare module \"m\" { }\n",
       {{"A.B", "NAMESPACE", ""}, {"\"m\"", "NAMESPACE", ""}}},
      {"typescript",
       "function f(a: string): void;\nfunction f(a: number): void;\nfunction f(a: any) {}\n",
       {{"f", "METHOD", ""}, {"f", "METHOD", ""}, {"f", "METHOD", ""}}},
      {"typescript",
       "abstract class Base {\n  abstract run(): void;\n  h = () => 1;\n  n = 2;\n}\n",
       {{"Base", "TYPE", ""},
        {"Base.run", "METHOD", "Base"},
        {"Base.h", "METHOD", "Base"}}},
      {"typescript", "type Id = string;\nenum Color { Red }\nclass P { m() {} }\n",
       {{"Id", "TYPE", ""}, {"Color", "TYPE", ""}, {"P", "TYPE", ""}, {"P.m", "METHOD", "P"}}},
      {"typescript", "export const g = async () => 1;\n", {{"g", "METHOD", ""}}},
      {"tsx",
       "export function App() {\n  const onClick = () => 1;\n  return <div onClick={onClick}><b/></div>;\n}\n",
       {{"App", "METHOD", ""}, {"App.onClick", "METHOD", "App"}}},
      {"tsx", "interface Props { x: number }\n", {{"Props", "TYPE", ""}}},
  };
  check(cases);
}

TEST(TypeScriptRule, OverloadsHaveDistinctIds) {
  ParserPool pool;
  const auto parsed = extract_file(
      "o.ts", "function f(): void;\nfunction f(a: number): void;\nfunction f(a?: any) {}\n",
      "typescript", pool);
  ASSERT_EQ(parsed.symbols.size(), 3u);
  EXPECT_NE(parsed.symbols[0].symbol, parsed.symbols[1].symbol);
  EXPECT_NE(parsed.symbols[1].symbol, parsed.symbols[2].symbol);
}

}  // namespace
}  // namespace trevik::syntax
