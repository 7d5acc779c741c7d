// Rust declarations: items, traits with associated items, modules with and
// without a body, impl blocks that qualify without declaring, let closures.
#include <algorithm>

#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// Pins down the rows yielded for Rust items, with most weight on how names are qualified. A module
// or trait gives its members both a prefix and a parent, whereas an impl block gives only a
// prefix, since it declares nothing itself. Inline snippets cover one rule each, a separate test
// covers an impl whose type is missing, and the geometry.rs sample checks the rules together,
// whole and truncated.
class RustRules : public ::testing::TestWithParam<DeclCase> {};

// Positions are part of each expected row, so reindenting a snippet or adding a line to it changes
// the expectations. With four spaces before "fn new", the name starts at column 4 + 3 = 7.
TEST_P(RustRules, YieldsTheDeclarations) { expect_case("rust", GetParam()); }

// The parent is the nearest enclosing declaration, not the impl's type: area is named
// geometry.Circle.area, yet its parent is geometry. The impl type is copied as written, generics
// and path included, so a method can carry the prefix sync.Lock<T> while the type's own row is
// sync.Lock; matching the two by plain string prefix would fail. A trait impl takes the type after
// "for", giving Point.fmt rather than a name under Display. A let yields a METHOD only when a
// single name is bound directly to a closure, so the tuple pattern and the call to make() yield
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RustRules,
    ::testing::Values(DeclCase{"impl_qualifies_without_parenting",
                               "struct Point;\nimpl Point {\n    fn new() -> Self { Point }\n}\n",
                               {{"TYPE", "Point", "", 0, 7}, {"METHOD", "Point.new", "", 2, 7}}},
                      DeclCase{"trait_impl_uses_the_implementing_type",
                               "impl fmt::Display for Point {\n    fn fmt(&self) {}\n}\n",
                               {{"METHOD", "Point.fmt", "", 1, 7}}},
                      DeclCase{"generic_impl_keeps_the_type_as_written",
                               "impl<T> Stack<T> {\n    fn push(&mut self, v: T) {}\n}\n"
                               "impl<'a> crate::shapes::Point<'a> {\n    type Out = u8;\n}\n",
                               {{"METHOD", "Stack<T>.push", "", 1, 7},
                                {"TYPE", "crate::shapes::Point<'a>.Out", "", 4, 9}}},
                      DeclCase{"module_with_struct_and_impl",
                               "mod geometry {\n"
                               "    struct Circle;\n"
                               "    impl Circle {\n"
                               "        fn area(&self) -> f64 { 0.0 }\n"
                               "    }\n"
                               "}\n",
                               {{"NAMESPACE", "geometry", "", 0, 4},
                                {"TYPE", "geometry.Circle", "geometry", 1, 11},
                                {"METHOD", "geometry.Circle.area", "geometry", 3, 11}}},
                      DeclCase{"trait_with_associated_type_signature_and_default",
                               "trait Shape {\n    type Unit;\n    fn area(&self) -> f64;\n"
                               "    fn name(&self) -> String { String::new() }\n}\n",
                               {{"TYPE", "Shape", "", 0, 6},
                                {"TYPE", "Shape.Unit", "Shape", 1, 9},
                                {"METHOD", "Shape.area", "Shape", 2, 7},
                                {"METHOD", "Shape.name", "Shape", 3, 7}}},
                      DeclCase{"bodiless_module_is_no_header",
                               "mod tests;\nfn after() {}\n",
                               {{"NAMESPACE", "tests", "", 0, 4}, {"METHOD", "after", "", 1, 3}}},
                      DeclCase{"let_closures_only",
                               "fn main() {\n"
                               "    let add = |a: i32, b: i32| a + b;\n"
                               "    let mut inc = move |x: i32| x + 1;\n"
                               "    let (p, q) = (|| 1, || 2);\n"
                               "    let f = make();\n"
                               "}\n",
                               {{"METHOD", "main", "", 0, 3},
                                {"METHOD", "main.add", "main", 1, 8},
                                {"METHOD", "main.inc", "main", 2, 12}}},
                      DeclCase{"enums_unions_aliases_and_foreign_functions",
                               "enum Color { Red, Green }\n"
                               "union Bits { i: u32, f: f32 }\n"
                               "type Id = u64;\n"
                               "const N: u8 = 1;\n"
                               "static S: u8 = 2;\n"
                               "macro_rules! m { () => {} }\n"
                               "extern \"C\" { fn abs(x: i32) -> i32; }\n",
                               {{"TYPE", "Color", "", 0, 5},
                                {"TYPE", "Bits", "", 1, 6},
                                {"TYPE", "Id", "", 2, 5},
                                {"METHOD", "abs", "", 6, 16}}},
                      // The grammar reads a macro's body as tokens: the
                      // items of an item macro's braces, each branch of
                      // cfg_if!, are declared in the scope the macro is in;
                      // a macro in a body or in parentheses is not read.
                      DeclCase{"items_in_item_macros",
                               "mod sync {\n"
                               "    cfg_if::cfg_if! {\n"
                               "        if #[cfg(not(parallel))] {\n"
                               "            pub struct Lock<T>(T);\n"
                               "            impl<T> Lock<T> {\n"
                               "                pub fn lock(&self) {}\n"
                               "            }\n"
                               "        } else {\n"
                               "            pub fn join() {}\n"
                               "        }\n"
                               "    }\n"
                               "}\n"
                               "newtype_index! {\n"
                               "    pub struct ItemLocalId {\n"
                               "        DEBUG_FORMAT = \"{}\"\n"
                               "    }\n"
                               "}\n"
                               "fn f() {\n"
                               "    m! { fn hidden() {} }\n"
                               "}\n"
                               "m!(fn skipped() {});\n",
                               {{"NAMESPACE", "sync", "", 0, 4},
                                {"TYPE", "sync.Lock", "sync", 3, 23},
                                {"METHOD", "sync.Lock<T>.lock", "sync", 5, 23},
                                {"METHOD", "sync.join", "sync", 8, 19},
                                {"TYPE", "ItemLocalId", "", 13, 15},
                                {"METHOD", "f", "", 17, 3}}}),
    [](const auto& info) { return info.param.label; });

// An impl without a type must neither drop its items nor leave an empty segment in their names.
// The function is expected as m.f with parent m, exactly as if it stood directly in the module.
TEST(RustRulesPartial, ImplOfABrokenTypeAddsNoQualifier) {
  // The implementing type is missing: the items keep the enclosing prefix.
  const std::string source = "mod m {\n    impl {\n        fn f() {}\n    }\n}\n";
  const ParsedSyntax parsed = extract_source("rust", source);
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  expect_invariants(parsed, source);
  const std::vector<DeclRow> rows = rows_of(parsed);
  // This has to be an ASSERT, because calling front() on an empty vector is undefined behaviour;
  // an EXPECT would record the failure and carry on into it.
  ASSERT_FALSE(rows.empty());
  // The module row must come first and stay intact although the error lies inside its body.
  EXPECT_EQ(rows.front(), (DeclRow{"NAMESPACE", "m", "", 0, 4}));
  const DeclRow f{"METHOD", "m.f", "m", 2, 11};
  // The row is searched for rather than compared as part of a full list, so the test leaves open
  // whether error recovery yields further rows. The column is 8 spaces plus 3 for "fn ", giving
  // 11.
  EXPECT_NE(std::find(rows.begin(), rows.end(), f), rows.end());
}

TEST(RustRulesSample, LargeFileYieldsEveryKindOfMember) {
  // The landmarks cover qualifiers that are easy to break. crate::geometry::Circle.diameter keeps
  // the path written in its impl and has no parent; it is not resolved to geometry.Circle. The
  // associated type geometry.Circle.Unit has the module as its parent, as the methods of an impl
  // do, while main.inner has the function around it. The totals are split by kind, 3 + 9 + 22 = 34
  // rows, so a declaration reported under the wrong kind fails even when the overall number is
  // unchanged.
  expect_sample("rust", "geometry.rs",
                {{"METHOD", "Point.fmt", "", 30, 7},
                 {"TYPE", "Bits", "", 42, 10},
                 {"TYPE", "geometry.Circle.Unit", "geometry", 73, 13},
                 {"METHOD", "geometry.nested.helper", "geometry.nested", 82, 15},
                 {"METHOD", "Stack<T>.fmt", "", 103, 7},
                 {"METHOD", "Color.from", "", 109, 7},
                 {"METHOD", "crate::geometry::Circle.diameter", "", 119, 11},
                 {"METHOD", "abs", "", 125, 7},
                 {"NAMESPACE", "tests", "", 128, 4},
                 {"METHOD", "index.key", "index", 142, 12},
                 {"METHOD", "main.inner", "main", 159, 7}},
                {{"NAMESPACE", 3}, {"TYPE", 9}, {"METHOD", 22}});
}

TEST(RustRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  // The same sample is reused here, so shortening geometry.rs affects this test as well as the
  // landmark positions above.
  const std::string source = read_rule_sample("geometry.rs");
  // Only a lower bound is set on the returned count, which must be at least 13.
  EXPECT_GT(extract_truncations("rust", source, 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
