// Swift declarations: the class-like declarations told apart by keyword,
// extensions that qualify without declaring, protocols and closure properties.
#include <gtest/gtest.h>

#include "declaration_table.hpp"

namespace trevik::syntax::testing {
namespace {

// The fixture holds no state; deriving from TestWithParam makes GoogleTest run the TEST_P body
// once per DeclCase, so a new Swift rule is covered by adding a case rather than a test.
class SwiftRules : public ::testing::TestWithParam<DeclCase> {};

// The language is fixed here, so a case carries only its label, its source and the expected rows.
TEST_P(SwiftRules, YieldsTheDeclarations) { expect_case("swift", GetParam()); }

// Lines and columns count from zero and point at the name: in `struct S { func a() {} }` the `a`
// stands at column 16. Members of an extension take the extended type's first name as prefix but
// an empty parent, even when that type is declared in the same source, as `Host.Inner` shows next
// to `Host.f`. An initializer adds no scope either, so `helper` inside `init` becomes `K.helper`.
// In the last case `größe` starts at byte 19, though only 18 characters precede it. The labels
// become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwiftRules,
    ::testing::Values(
        DeclCase{"struct_enum_actor_and_class_are_types",
                 "struct S { func a() {} }\n"
                 "enum E { case x\n  func b() {} }\n"
                 "actor A { func c() {} }\n"
                 "class C { func d() {} }\n",
                 {{"TYPE", "S", "", 0, 7},
                  {"METHOD", "S.a", "S", 0, 16},
                  {"TYPE", "E", "", 1, 5},
                  {"METHOD", "E.b", "E", 2, 7},
                  {"TYPE", "A", "", 3, 6},
                  {"METHOD", "A.c", "A", 3, 15},
                  {"TYPE", "C", "", 4, 6},
                  {"METHOD", "C.d", "C", 4, 15}}},
        DeclCase{"extension_qualifies_without_a_row",
                 "extension String {\n  func shout() -> String { return self }\n}\n",
                 {{"METHOD", "String.shout", "", 1, 7}}},
        DeclCase{"constrained_extension_uses_the_bare_type",
                 "extension Array where Element: Equatable {\n  func unique() {}\n}\n",
                 {{"METHOD", "Array.unique", "", 1, 7}}},
        DeclCase{"extension_of_nested_type_uses_the_first_name",
                 "extension Outer.Inner {\n  func g() {}\n}\n",
                 {{"METHOD", "Outer.g", "", 1, 7}}},
        DeclCase{"extension_inside_a_type_keeps_the_enclosing_parent",
                 "enum NS {}\nstruct Host {\n  func f() {}\n}\nextension Host {\n  struct Inner {}\n}\n",
                 {{"TYPE", "NS", "", 0, 5},
                  {"TYPE", "Host", "", 1, 7},
                  {"METHOD", "Host.f", "Host", 2, 7},
                  {"TYPE", "Host.Inner", "", 5, 9}}},
        DeclCase{"protocol_with_associated_type_and_requirement",
                 "protocol P {\n  associatedtype Item\n  func next() -> Item\n}\n",
                 {{"TYPE", "P", "", 0, 9}, {"TYPE", "P.Item", "P", 1, 17}, {"METHOD", "P.next", "P", 2, 7}}},
        DeclCase{"closure_properties_only",
                 "let handler = { (x: Int) in x }\n"
                 "var count = 1\n"
                 "var callback: (() -> Void)?\n"
                 "typealias Pair = (Int, Int)\n",
                 {{"METHOD", "handler", "", 0, 4}, {"TYPE", "Pair", "", 3, 10}}},
        DeclCase{"initializer_deinitializer_and_subscript_yield_nothing",
                 "class K {\n"
                 "  init() {\n    func helper() {}\n  }\n"
                 "  deinit {}\n"
                 "  subscript(i: Int) -> Int { return i }\n"
                 "}\n",
                 {{"TYPE", "K", "", 0, 6}, {"METHOD", "K.helper", "K", 2, 9}}},
        // Columns count bytes: the sharp s takes two.
        DeclCase{"non_ascii_names_keep_byte_columns",
                 "struct Maß { func größe() {} }\n",
                 {{"TYPE", "Maß", "", 0, 7}, {"METHOD", "Maß.größe", "Maß", 0, 19}}}),
    [](const auto& info) { return info.param.label; });

// The nine rows are a selection, one type and eight methods, while the closing counts of 9 types
// and 18 methods cover more than is listed. Editing Store.swift can therefore shift the positions
// here, change the counts, or both. `makeCart.log` shows that a function is a parent for what is
// declared inside it, just as a type is.
TEST(SwiftRulesSample, LargeFileYieldsEveryKindOfMember) {
  expect_sample("swift", "Store.swift",
                {{"TYPE", "Identifiable.ID", "Identifiable", 3, 19},
                 {"METHOD", "Product.validate", "Product", 17, 13},
                 {"METHOD", "Cart.formatter", "Cart", 50, 8},
                 {"METHOD", "Cart.Receipt.print", "Cart.Receipt", 86, 13},
                 {"METHOD", "Ledger.balance", "Ledger", 97, 9},
                 {"METHOD", "Array.ids", "", 109, 9},
                 // An extension of Cart.Receipt qualifies by Cart alone.
                 {"METHOD", "Cart.lines", "", 115, 9},
                 {"METHOD", "Cart.clear", "", 122, 9},
                 {"METHOD", "makeCart.log", "makeCart", 144, 8}},
                {{"TYPE", 9}, {"METHOD", 18}});
}

TEST(SwiftRulesSample, TruncatedFilesArePartialAndKeepInvariants) {
  const std::string source = read_rule_sample("Store.swift");
  // The comparison is strict, so 13 is the lowest result that passes; shortening the sample can
  // bring the result down to the limit.
  EXPECT_GT(extract_truncations("swift", source, 24), 12);
}

}  // namespace
}  // namespace trevik::syntax::testing
