// C++ declarations: namespaces, classes, member functions, out-of-line
// qualified definitions, conversion operators, aliases and templates.
#include <gtest/gtest.h>

#include <filesystem>

#include "declaration_table.hpp"
#include "rules_real_sources.hpp"

namespace trevik::syntax::testing {
namespace {

// googletest's gtest.h in small: an export macro between `class` and the
// name, a base clause, and members the grammar cannot read in a block.
constexpr std::string_view MACRO_CLASS_RUN_ON =
    "namespace testing {\n"
    "class API_M AssertionException\n"
    "    : public internal::FailureException {\n"
    " public:\n"
    "  explicit AssertionException(const Result& result)\n"
    "      : FailureException(result) {}\n"
    "};\n"
    "\n"
    "class API_M UnitTest {\n"
    "  UnitTest& operator=(const UnitTest&) = delete;\n"
    "};\n"
    "}  // namespace testing\n";

// Runs C++ snippets and real sources through the syntax extractor and compares the symbols that
// come back with expected ones. Most checks are table cases: one parameterised test hands each
// DeclCase to expect_case, so a new rule usually needs just a new entry. Rows carry a name's
// position but not the extent of its declaration, so the span tests call extract_source themselves
// and read the byte, line and character limits. MACRO_CLASS_RUN_ON serves both the table and a
// span test, so an edit to it affects both. The last tests run large installed sources, where
// fixed rows give way to a landmark namespace and a minimum method count.
class CppRules : public ::testing::TestWithParam<DeclCase> {};

// The body runs once per DeclCase, with GetParam() returning the current one. The fixture has no
// members, so a case depends on nothing but its own entry in the table.
TEST_P(CppRules, YieldsTheDeclarations) { expect_case("cpp", GetParam(), "src/sample.cpp"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, CppRules,
    ::testing::Values(
        DeclCase{"namespace_class_and_member_declaration",
                 "namespace net { class socket { void close(); int fd; }; }\n",
                 {{"NAMESPACE", "net", "", 0, 10},
                  {"TYPE", "net.socket", "net", 0, 22},
                  {"METHOD", "net.socket.close", "net.socket", 0, 36}}},
        DeclCase{"out_of_line_definition_is_qualified_without_a_parent",
                 "void net::socket::close() {}\nsocket::~socket() {}\n",
                 {{"METHOD", "net.socket.close", "", 0, 18}, {"METHOD", "socket.~socket", "", 1, 8}}},
        DeclCase{"out_of_line_definition_inside_a_namespace",
                 "namespace n { void a::b::f() {} }\n",
                 {{"NAMESPACE", "n", "", 0, 10}, {"METHOD", "n.a.b.f", "n", 0, 25}}},
        DeclCase{"unnamed_namespace_is_transparent",
                 "namespace { void init() {} }\n",
                 {{"METHOD", "init", "", 0, 17}}},
        DeclCase{"nested_namespace_name_is_one_row",
                 "namespace a::b { void f(); }\n",
                 {{"NAMESPACE", "a::b", "", 0, 10}, {"METHOD", "a::b.f", "a::b", 0, 22}}},
        DeclCase{"aliases_and_using_directives",
                 "namespace fs = std::filesystem;\nusing vec = std::vector<int>;\nusing namespace std;\n",
                 {{"NAMESPACE", "fs", "", 0, 10}, {"TYPE", "vec", "", 1, 6}}},
        DeclCase{"class_template_and_out_of_line_member",
                 "template <typename T> class box { T get(); };\n"
                 "template <typename T> T box<T>::get() { return T(); }\n",
                 {{"TYPE", "box", "", 0, 28},
                  {"METHOD", "box.get", "box", 0, 36},
                  {"METHOD", "box<T>.get", "", 1, 32}}},
        DeclCase{"specialisations_and_scoped_class_names_are_named_by_their_last_identifier",
                 "template <> struct box<int> { void f(); };\n"
                 "template <typename T> struct box<T*> : base {};\n"
                 "class io::work { void run(); };\n"
                 "enum class Color { Red };\n",
                 {{"TYPE", "box", "", 0, 19},
                  {"METHOD", "box.f", "box", 0, 35},
                  {"TYPE", "box", "", 1, 29},
                  {"TYPE", "io.work", "", 2, 10},
                  {"METHOD", "io.work.run", "io.work", 2, 22},
                  {"TYPE", "Color", "", 3, 11}}},
        DeclCase{"conversion_operators_are_named_up_to_their_parameters",
                 "struct S {\n"
                 "  explicit operator bool() const noexcept { return true; }\n"
                 "  operator T*  () const;\n"
                 "};\n"
                 "S::operator bool() const { return 1; }\n",
                 {{"TYPE", "S", "", 0, 7},
                  {"METHOD", "S.operator bool", "S", 1, 11},
                  {"METHOD", "S.operator T*", "S", 2, 2},
                  {"METHOD", "S.operator bool", "", 4, 3}}},
        DeclCase{"a_macro_after_the_parameters_leaves_the_function_its_name",
                 "struct it {\n"
                 "  pointer\n  data() NOEXCEPT_M\n  { return p; }\n"
                 "  const T* get() NOEXCEPT_M { return p; }\n"
                 "  T& ref() NOEXCEPT_M { return p; }\n"
                 "  value_type v NOEXCEPT_M;\n"
                 "};\n",
                 {{"TYPE", "it", "", 0, 7},
                  {"METHOD", "it.data", "it", 2, 2},
                  {"METHOD", "it.get", "it", 4, 11},
                  {"METHOD", "it.ref", "it", 5, 5}},
                 STATE_PARTIAL},
        DeclCase{"a_class_whose_head_a_macro_broke_is_named_by_its_name",
                 "class API_M Widget : public Base {\n public:\n  typedef Alloc alloc_type;\n"
                 "  typedef int size_type;\n  void draw() {}\n};\n"
                 "namespace n {\nBEGIN_NS_M\nBEGIN_CONTAINER_M\n  template <typename T>\n"
                 "    struct Vec\n    {\n      void grow() {}\n    };\n}\n"
                 "namespace m {\nBEGIN_NS_M\n  struct tag { };\n}\n"
                 "namespace k {\nBEGIN_NS_M\n  struct on { };\n  struct off { };\n}\n",
                 {{"TYPE", "Widget", "", 0, 12},
                  {"TYPE", "Widget.alloc_type", "Widget", 2, 16},
                  {"TYPE", "Widget.size_type", "Widget", 3, 14},
                  {"METHOD", "Widget.draw", "Widget", 4, 7},
                  {"NAMESPACE", "n", "", 6, 10},
                  {"TYPE", "n.Vec", "n", 10, 11},
                  {"METHOD", "n.Vec.grow", "n.Vec", 12, 11},
                  {"NAMESPACE", "m", "", 15, 10},
                  {"TYPE", "m.tag", "m", 17, 9},
                  {"NAMESPACE", "k", "", 19, 10},
                  {"TYPE", "k.on", "k", 21, 9},
                  {"TYPE", "k.off", "k", 22, 9}},
                 STATE_PARTIAL},
        // The grammar reads a base whose name is longer than the class's,
        // or that is qualified, as the declarator, and the class name and
        // the ":" as an error before it.
        DeclCase{"a_class_whose_head_a_macro_broke_is_not_named_by_its_base",
                 "class API_M Message : public MessageLite {\n public:\n  void draw();\n};\n",
                 {{"TYPE", "Message", "", 0, 12}, {"METHOD", "Message.draw", "Message", 2, 7}},
                 STATE_PARTIAL},
        // Read as a function, the class's members kept its block open to
        // the namespace's close, past the class after it.
        DeclCase{"a_class_whose_head_a_macro_broke_ends_at_its_own_closing_brace",
                 std::string(MACRO_CLASS_RUN_ON),
                 {{"NAMESPACE", "testing", "", 0, 10},
                  {"TYPE", "testing.AssertionException", "testing", 1, 12},
                  {"TYPE", "testing.UnitTest", "testing", 8, 12}},
                 STATE_PARTIAL},
        DeclCase{"a_class_whose_head_a_macro_broke_is_not_named_by_its_qualified_base",
                 "class API_M Field : private internal::Base {\n  void f();\n};\n",
                 {{"TYPE", "Field", "", 0, 12}, {"METHOD", "Field.f", "Field", 1, 7}},
                 STATE_PARTIAL},
        DeclCase{
            "a_macro_call_after_the_parameters_leaves_the_function_its_name",
            "void Log::flush() LOCKS_M(mu) {\n}\n"
            "class C {\n  void add() LOCKS_M(mu) { n++; }\n  int size() const LOCKS_M(mu);\n"
            "  template <typename S, typename R>\n  CONSTEXPR_M typename enable_if<x, y>::type\n"
            "  operator()(S&& s, R&& r) const\n    NOEXCEPT_IF_M((\n      traits<S, void(R)>::is_noexcept))\n"
            "  {\n    return 1;\n  }\n};\n",
            {{"METHOD", "Log.flush", "", 0, 10},
             {"TYPE", "C", "", 2, 6},
             {"METHOD", "C.add", "C", 3, 7},
             {"METHOD", "C.size", "C", 4, 6},
             {"METHOD", "C.operator()", "C", 7, 2}},
            STATE_PARTIAL},
        DeclCase{"out_of_line_conversions_to_named_types_are_named_up_to_their_parameters",
                 "inline Value::operator napi_value() const { return v; }\n"
                 "template <typename K>\ninline Obj::Ref<K>::operator std::string () const { return s; }\n",
                 {{"METHOD", "Value.operator napi_value", "", 0, 14},
                  {"METHOD", "Obj.Ref<K>.operator std::string", "", 2, 20}}},
        DeclCase{"forward_declaration_and_pointer_to_class",
                 "class widget;\nclass widget *w;\n",
                 {{"TYPE", "widget", "", 0, 6}}},
        DeclCase{"initialised_declarators_are_never_declarations",
                 "auto square = [](int x) { return x; };\nint (*cb)(int) = nullptr;\n",
                 {}},
        DeclCase{"objects_in_a_block_that_read_as_functions_declare_nothing",
                 "void open(const std::string& name) {\n"
                 "  FilePath path(name);\n"
                 "  lock_guard<mutex> lock(m_);\n"
                 "  Foo* p(bar);\n"
                 "  if (x) { Pair two(a, ns::b); }\n"
                 "  std::vector<bool> v(std::begin(a), count());\n"
                 "  Foo q(::std::get<0>(args), n_), r(T());\n"
                 "  int helper(int);\n"
                 "  Widget made();\n"
                 "  struct Local { Local(Arg); };\n"
                 "}\n"
                 "class API_M Box {\n  Box make(Arg);\n};\n",
                 {{"METHOD", "open", "", 0, 5},
                  {"METHOD", "open.helper", "open", 7, 6},
                  {"METHOD", "open.made", "open", 8, 9},
                  {"TYPE", "open.Local", "open", 9, 9},
                  {"METHOD", "open.Local.Local", "open.Local", 9, 17},
                  {"TYPE", "Box", "", 11, 12},
                  {"METHOD", "Box.make", "Box", 12, 6}}},
        DeclCase{"a_macro_line_before_a_constructor_is_no_scope",
                 "class vector {\n public:\n  explicit\n  CONSTEXPR_M\n"
                 "  vector(const A& a) NOEXCEPT_M\n  : B(a) { }\n};\n"
                 "inline ns::vector::~vector() { }\n",
                 {{"TYPE", "vector", "", 0, 6},
                  {"METHOD", "vector.vector", "vector", 4, 2},
                  {"METHOD", "ns.vector.~vector", "", 7, 19}},
                 STATE_PARTIAL},
        DeclCase{"statements_after_a_member_closed_early_are_no_members",
                 "struct S {\n  void f() {\n    }\n    for (int i = 0; i < n; ++i) {\n    }\n"
                 "    switch (c) {\n    }\n  }\n};\n",
                 {{"TYPE", "S", "", 0, 7}, {"METHOD", "S.f", "S", 1, 7}},
                 STATE_PARTIAL},
        DeclCase{"member_declared_inside_and_defined_outside",
                 "class A { int f(); };\nint A::f() { return 1; }\n",
                 {{"TYPE", "A", "", 0, 6}, {"METHOD", "A.f", "A", 0, 14}, {"METHOD", "A.f", "", 1, 7}}},
        DeclCase{"functions_returning_references_are_methods",
                 "class S { int& get(); const S& self() const; S& operator=(const S&); };\n"
                 "int& ref(int &x);\nint &r = x;\n",
                 {{"TYPE", "S", "", 0, 6},
                  {"METHOD", "S.get", "S", 0, 15},
                  {"METHOD", "S.self", "S", 0, 31},
                  {"METHOD", "S.operator=", "S", 0, 48},
                  {"METHOD", "ref", "", 1, 5}}},
        DeclCase{"nested_classes_operators_and_inline_members",
                 "struct V { V operator+(const V&) const; struct Inner { void f() {} }; int x; };\n",
                 {{"TYPE", "V", "", 0, 7},
                  {"METHOD", "V.operator+", "V", 0, 13},
                  {"TYPE", "V.Inner", "V", 0, 47},
                  {"METHOD", "V.Inner.f", "V.Inner", 0, 60}}}),
    [](const auto& info) { return info.param.label; });

// A declaration's byte range and its line and character start may point at different places. With
// a template prefix the bytes begin at `template`, while the line and character begin at `class`,
// so one can't be worked out from the other.
TEST(CppRulesSpans, TemplateWidensTheByteRangeOnly) {
  const std::string source = "template <typename T>\nclass box {};\n";
  const ParsedSyntax parsed = extract_source("cpp", source);
  // An ASSERT rather than an EXPECT, because the next line indexes the vector and must not run
  // when it is empty.
  ASSERT_EQ(parsed.symbols.size(), 1u);
  const Span& declaration = parsed.symbols[0].declaration;
  // The class keyword itself sits at byte 22, after the 21 characters of the template line and its
  // newline, so 0 shows that the prefix is part of the range.
  EXPECT_EQ(declaration.start_byte, 0);                                        // the template keyword
  // The end is exclusive. The source is 36 bytes long with a final newline at index 35, so an end
  // of 35 takes in the `;` at index 34 and leaves the newline out.
  EXPECT_EQ(declaration.end_byte, static_cast<long long>(source.size()) - 1);  // ";" included
  // Lines count from zero, so 1 is the second line of the source. Character 0 below is where
  // `class` starts, not the name `box`, which is the position a table row would give.
  EXPECT_EQ(declaration.start_line, 1);                                        // the class keyword's position
  EXPECT_EQ(declaration.start_character, 0);
}

// With a macro between `class` and the name, plus a base clause, the class can be read as a
// function whose block runs on past its own end. The table case on the same text proves the names
// and parents; this test proves that the first class stops at its own brace and does not swallow
// UnitTest.
TEST(CppRulesSpans, ClassReadAsAFunctionEndsAtItsClosingBrace) {
  const ParsedSyntax parsed = extract_source("cpp", MACRO_CLASS_RUN_ON);
  // Three symbols are the namespace and the two classes. The constructor and the deleted
  // assignment operator written inside them are not expected as symbols, and the index used next
  // relies on this source order.
  ASSERT_EQ(parsed.symbols.size(), 3u);
  const Span& declaration = parsed.symbols[1].declaration;  // AssertionException
  EXPECT_EQ(declaration.start_line, 1);
  EXPECT_EQ(declaration.end_line, 6);
  // The brace is at character 0 and the end is exclusive, hence 1. The `;` after it stays outside,
  // unlike the plainly parsed template class above, whose range includes it.
  EXPECT_EQ(declaration.end_character, 1);
  // The search finds the offset of the closing brace, and adding 1 gives the exclusive end just
  // after it. The pattern includes the blank line before the next class, which tells this `};`
  // from the one that ends UnitTest, so the layout of MACRO_CLASS_RUN_ON and this pattern must
  // change together.
  EXPECT_EQ(declaration.end_byte, static_cast<long long>(MACRO_CLASS_RUN_ON.find("};\n\nclass")) + 1);
}

// A class head with a number for a name can't be parsed, yet the damage must stay local: the
// function after it still belongs to the namespace around both.
TEST(CppRulesPartial, BrokenClassHeadLeavesMembersToTheEnclosingScope) {
  const std::string source = "namespace n {\nclass 1 { void f(); };\nvoid g();\n}\n";
  const ParsedSyntax parsed = extract_source("cpp", source);
  // The state has to report the broken head even though usable rows are still returned.
  EXPECT_EQ(parsed.state, STATE_PARTIAL);
  expect_invariants(parsed, source);
  const std::vector<DeclRow> rows = rows_of(parsed);
  EXPECT_NE(std::find(rows.begin(), rows.end(), DeclRow{"METHOD", "n.g", "n", 2, 5}), rows.end());
}

// Large C++ sources installed with the build's tools and libraries.
TEST(CppRulesRealFiles, LibraryHeadersKeepInvariants) {
  // Each entry gives a path, a namespace that must be found in it and the least number of methods
  // to accept. A minimum lets the installed library differ in detail without failing the test.
  std::vector<RealSource> sources = {
      {"/usr/include/boost/optional/optional.hpp", "boost", 20},
      {std::string(TREVIK_NODE_MODULES) + "/tree-sitter/src/parser.cc", "node_tree_sitter", 10}};
  // The libstdc++ headers sit in a directory named after their version, so the path is searched
  // for instead of being written out.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/include/c++")) {
    const auto vector_header = entry.path() / "bits" / "stl_vector.h";
    // A subdirectory without the vector header is passed over and the search goes on.
    if (std::filesystem::exists(vector_header)) {
      sources.push_back({vector_header.string(), "std", 50});
      // Stopping at the first match keeps the list at three entries. With several library versions
      // installed, going on would add one for each and fail the size check below. Directory order
      // is unspecified, so which version is used is not fixed.
      break;
    }
  }
  // Two entries are always present, so a count of 2 means that the search found nothing. The
  // ASSERT ends the test here, so a missing header can't pass as a shorter run.
  ASSERT_EQ(sources.size(), 3u) << "no libstdc++ headers found";
  for (const RealSource& source : sources) {
    // Adds the path to failure messages from this pass of the loop, which would otherwise look the
    // same for all three sources.
    SCOPED_TRACE(source.path);
    const ParsedSyntax parsed = expect_real_source("cpp", source.path);
    EXPECT_TRUE(has_row(parsed, DescriptorKind::NAMESPACE, source.landmark));
    // The bound is inclusive: exactly 20 methods in the boost header would pass and 19 would fail.
    EXPECT_GE(count_kind(parsed, DescriptorKind::METHOD), source.min_methods);
  }
}

// Source cut off partway leaves braces, strings and declarations open, which small handwritten
// cases hardly cover.
TEST(CppRulesRealFiles, TruncatedSourcePrefixesKeepInvariants) {
  const std::string path = std::string(TREVIK_NODE_MODULES) + "/tree-sitter/src/parser.cc";
  // The comparison is strict, so the helper has to return at least 9. This keeps the test from
  // passing when it has done little or no work.
  EXPECT_GT(extract_truncations("cpp", read_source_file(path), 16), 8);
}

}  // namespace
}  // namespace trevik::syntax::testing
