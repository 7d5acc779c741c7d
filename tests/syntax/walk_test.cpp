// The declaration walk and file extraction.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "common/digest.hpp"
#include "syntax/rules/rule.hpp"
#include "syntax/syntax.hpp"
#include "declaration_table.hpp"
#include "fake_provider.hpp"

namespace trevik::syntax {
namespace {

using detail::RuleOutcome;
using testing::DeclRow;
using testing::read_rule_sample;
using testing::read_source_file;
using testing::rows_of;

const std::string SHAPE = "class Shape:\n    def area(self):\n        return 0\n";

TEST(ExtractFile, WorkedExample) {
  ParserPool pool;
  const ParsedSyntax parsed = extract_file("pkg/shape.py", SHAPE, "python", pool);
  ASSERT_EQ(SHAPE.size(), 50u);
  EXPECT_EQ(parsed.file_path, "pkg/shape.py");
  EXPECT_EQ(parsed.file_hash, "8f1a287a048be613b3d43cc2b8102165b3268565defbe8a0f0809c996f6f94b8");
  EXPECT_EQ(parsed.language, "python");
  EXPECT_EQ(parsed.parser_identity, grammar_identity("python"));
  EXPECT_EQ(parsed.state, "parsed");
  EXPECT_EQ(parsed.reason, std::nullopt);
  ASSERT_TRUE(parsed.tree.has_value());
  EXPECT_EQ(parsed.tree->root_node().type(), "module");

  const std::string shape_id = "syntax:c48e5ec688386541b898be32fa3c89c3d6e5331bb9198afef2cea9e99cd92c78";
  const std::vector<SyntaxSymbol> expected = {
      {shape_id, "pkg/shape.py", "Shape", "Shape", DescriptorKind::TYPE, std::nullopt,
       Span{0, 49, 0, 0, 2, 16}, Span{6, 11, 0, 6, 0, 11}},
      {"syntax:65c19e7c2651dbb6f4ba9100f659e96e2b669717525bf7f4decc31e8eda02955", "pkg/shape.py", "area",
       "Shape.area", DescriptorKind::METHOD, shape_id, Span{17, 49, 1, 4, 2, 16}, Span{21, 25, 1, 8, 1, 12}},
  };
  EXPECT_EQ(parsed.symbols, expected);
}

TEST(ExtractFile, InvalidUtf8FailsTheFileEvenWithAGivenTree) {
  const std::string source = "def f():\n    return '\xff'\n";
  ParserPool pool;
  for (bool with_tree : {false, true}) {
    std::optional<Tree> tree;
    if (with_tree) tree = pool.parse("python", source);
    const ParsedSyntax parsed = extract_file("bad.py", source, "python", pool, tree);
    EXPECT_EQ(parsed.state, "failed");
    EXPECT_EQ(parsed.reason, "'utf-8' codec can't decode byte 0xff in position 21: invalid start byte");
    EXPECT_TRUE(parsed.symbols.empty());
    EXPECT_FALSE(parsed.tree.has_value());
    EXPECT_EQ(parsed.file_hash, common::sha256_hex(source));
    EXPECT_EQ(parsed.parser_identity, grammar_identity("python"));
  }
}

TEST(ExtractFile, UnknownLanguageOrMissingGrammarRaisesBeforeDecoding) {
  ParserPool pool;
  EXPECT_THROW(extract_file("a.cob", "\xff", "cobol", pool), common::ValueError);
  FakeProvider provider = FakeProvider::installed();
  provider.versions.erase("tree-sitter-python");
  ParserPool missing(provider);
  EXPECT_THROW(extract_file("a.py", "\xff", "python", missing), SyntaxDependencyError);
}

TEST(ExtractFile, ErrorNodesMakeAPartialResultThatKeepsItsSymbols) {
  ParserPool pool;
  const ParsedSyntax parsed =
      extract_file("p.py", "def ok():\n    pass\nclass (:\n  def inner(): pass\n", "python", pool);
  EXPECT_EQ(parsed.state, "partial");
  EXPECT_EQ(parsed.reason, "grammar produced error or missing nodes");
  ASSERT_FALSE(parsed.symbols.empty());
  EXPECT_EQ(parsed.symbols[0].qualified_name, "ok");
  EXPECT_TRUE(parsed.tree.has_value());
}

TEST(ExtractFile, AGivenTreeIsUsedWithoutParsing) {
  FakeProvider provider = FakeProvider::installed();
  ParserPool pool(provider);
  ParserPool other;
  const Tree tree = other.parse("python", SHAPE);
  const ParsedSyntax parsed = extract_file("pkg/shape.py", SHAPE, "python", pool, tree);
  EXPECT_EQ(provider.factory_calls, 0);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(parsed.symbols.size(), 2u);
  EXPECT_EQ(parsed.tree, tree);
}

TEST(ExtractFile, EmptySourceParsesWithNoSymbols) {
  ParserPool pool;
  const ParsedSyntax parsed = extract_file("e.py", "", "python", pool);
  EXPECT_EQ(parsed.state, "parsed");
  EXPECT_TRUE(parsed.symbols.empty());
  EXPECT_EQ(parsed.file_hash, common::sha256_hex(""));
}

// ---- the walk contract, driven by test rules over Python trees -------------

std::vector<SyntaxSymbol> walk(detail::Rule rule, const std::string& source, ParserPool& pool,
                               Tree* keep = nullptr) {
  static std::vector<Tree> trees;  // keep trees alive for the nodes' lifetime
  trees.push_back(pool.parse("python", source));
  if (keep) *keep = trees.back();
  return detail::walk_declarations(rule, detail::unwrap_rows("python"), false, trees.back().root_node(),
                                   source, "t.py", common::sha256_hex(source));
}

// class -> TYPE; function -> METHOD; a bare name statement -> header NAMESPACE;
// a class named H* -> header TYPE; `if` -> qualifier extension "Ext.";
// `while` -> empty outcome; a function named r_* gets the qualifier prefix "Recv.".
std::optional<RuleOutcome> test_rule(const Node& node, std::string_view source) {
  const std::string_view type = node.type();
  if (type == "class_definition") {
    auto outcome = detail::simple(node, "name", detail::TYPE);
    if (outcome && detail::text(source, node.child_by_field_name("name"))[0] == 'H') {
      outcome->is_header = true;
    }
    return outcome;
  }
  if (type == "function_definition") {
    const Node name = node.child_by_field_name("name");
    const std::string text = detail::text(source, name);
    if (text == "plain") return std::nullopt;
    return detail::declaration_outcome(
        detail::candidate(name, detail::METHOD, text.rfind("r_", 0) == 0 ? "Recv." : ""));
  }
  if (type == "expression_statement" && node.child(0).type() == "identifier") {
    return detail::header_outcome(detail::candidate(node.child(0), detail::NAMESPACE));
  }
  if (type == "if_statement") return detail::extension_outcome("Ext.");
  if (type == "while_statement") return detail::empty_outcome();
  return std::nullopt;
}

TEST(Walk, HeadersQualifyLaterSiblingsUntilTheEndOfTheirList) {
  ParserPool pool;
  const std::string source =
      "a\n"
      "b\n"
      "class C:\n"
      "    x\n"
      "    def m(): pass\n"
      "def g(): pass\n"
      "class H:\n"
      "    def hidden(): pass\n"
      "def after(): pass\n";
  const std::vector<DeclRow> expected = {
      {"NAMESPACE", "a", "", 0, 0},
      {"NAMESPACE", "a.b", "a", 1, 0},
      {"TYPE", "a.b.C", "a.b", 2, 6},
      {"NAMESPACE", "a.b.C.x", "a.b.C", 3, 4},
      {"METHOD", "a.b.C.x.m", "a.b.C.x", 4, 8},
      {"METHOD", "a.b.g", "a.b", 5, 4},  // the header inside C stops with C's body
      {"TYPE", "a.b.H", "a.b", 6, 6},    // a header's own children are not walked
      {"METHOD", "a.b.H.after", "a.b.H", 8, 4},
  };
  EXPECT_EQ(rows_of(walk(&test_rule, source, pool)), expected);
}

TEST(Walk, ExtensionsAndQualifierPrefixesNeverCreateParents) {
  ParserPool pool;
  const std::string source =
      "class K:\n"
      "    if True:\n"
      "        def f():\n"
      "            def r_g(): pass\n"
      "    while x:\n"
      "        def w(): pass\n"
      "def r_top():\n"
      "    def inner(): pass\n"
      "def plain():\n"
      "    def kept(): pass\n";
  const std::vector<DeclRow> expected = {
      {"TYPE", "K", "", 0, 6},
      {"METHOD", "K.Ext.f", "K", 2, 12},
      {"METHOD", "K.Ext.f.Recv.r_g", "K.Ext.f", 3, 16},
      {"METHOD", "K.w", "K", 5, 12},  // empty outcome: as if absent
      {"METHOD", "Recv.r_top", "", 6, 4},
      {"METHOD", "Recv.r_top.inner", "Recv.r_top", 7, 8},
      {"METHOD", "kept", "", 9, 8},  // a pass-through declaration
  };
  const auto symbols = walk(&test_rule, source, pool);
  EXPECT_EQ(rows_of(symbols), expected);
  EXPECT_EQ(symbols[4].name, "r_top");
}

TEST(Walk, WrapperRangeWidensTheFirstDeclarationsBeneathIt) {
  ParserPool pool;
  const std::string source =
      "@dec\n"
      "def plain():\n"
      "    def inner():\n"
      "        def deepest(): pass\n"
      "    class K: pass\n"
      "@a\n"
      "@b\n"
      "class D: pass\n";
  const auto symbols = walk(&test_rule, source, pool);
  ASSERT_EQ(symbols.size(), 4u);
  const std::int64_t wrapper_end = source.find("@a") - 1;  // end of the first wrapper
  // inner and K take the wrapper's bytes, but keep their own lines/columns.
  EXPECT_EQ(symbols[0].qualified_name, "inner");
  EXPECT_EQ(symbols[0].declaration.start_byte, 0);
  EXPECT_EQ(symbols[0].declaration.end_byte, wrapper_end);
  EXPECT_EQ(symbols[0].declaration.start_line, 2);
  EXPECT_EQ(symbols[0].declaration.start_character, 4);
  EXPECT_EQ(symbols[1].qualified_name, "inner.deepest");  // members are not widened
  EXPECT_EQ(symbols[1].declaration.start_byte, static_cast<std::int64_t>(source.find("def deepest")));
  EXPECT_EQ(symbols[2].qualified_name, "K");
  EXPECT_EQ(symbols[2].declaration.start_byte, 0);
  EXPECT_EQ(symbols[2].declaration.end_byte, wrapper_end);
  EXPECT_EQ(symbols[2].declaration.start_line, 4);
  // A decorated class: starts at the first decorator, lines from the class.
  EXPECT_EQ(symbols[3].qualified_name, "D");
  EXPECT_EQ(symbols[3].declaration.start_byte, static_cast<std::int64_t>(source.find("@a")));
  EXPECT_EQ(symbols[3].declaration.start_line, 7);
  EXPECT_EQ(symbols[3].declaration.start_character, 0);
  EXPECT_EQ(symbols[3].declaration.end_byte, static_cast<std::int64_t>(source.size() - 1));
}

// Two rules that name one identifier with one kind would give two rows one
// identifier: the first declaration stands, the repeat is left out (a node
// left with no candidate is walked as one that declares nothing, so what it
// holds stays in the first one's scope), and the same name with another kind
// is a declaration of its own. Both walks agree.
TEST(Walk, ARepeatedIdentifierIsDeclaredOnce) {
  const detail::Rule repeating = [](const Node& node, std::string_view) -> std::optional<RuleOutcome> {
    const std::string_view type = node.type();
    if (type == "class_definition") {
      const Node name = node.child_by_field_name("name");
      RuleOutcome outcome;
      for (DescriptorKind kind : {detail::TYPE, detail::TYPE, detail::METHOD})
        outcome.candidates.push_back(*detail::candidate(name, kind));
      return outcome;
    }
    if (type == "function_definition") return detail::simple(node, "name", detail::METHOD);
    if (type == "block" && node.parent().type() == "function_definition")
      return detail::declaration_outcome(detail::candidate(node.parent().child_by_field_name("name"), detail::METHOD));
    return std::nullopt;
  };
  const std::string source = "class K:\n    def f():\n        def g(): pass\n";
  const std::vector<DeclRow> expected = {
      {"TYPE", "K", "", 0, 6},
      {"METHOD", "K", "", 0, 6},
      {"METHOD", "K.f", "K", 1, 8},
      {"METHOD", "K.f.g", "K.f", 2, 12},
  };
  ParserPool pool;
  const Tree tree = pool.parse("python", source);
  const std::vector<std::string_view> types = {"class_definition", "function_definition", "block"};
  for (const std::vector<std::string_view>* listed : {static_cast<const std::vector<std::string_view>*>(nullptr), &types}) {
    const auto symbols =
        detail::walk_declarations(repeating, {}, false, tree.root_node(), source, "t.py", "h", listed);
    EXPECT_EQ(rows_of(symbols), expected);
    std::set<std::string> ids;
    for (const SyntaxSymbol& symbol : symbols) ids.insert(symbol.symbol);
    EXPECT_EQ(ids.size(), symbols.size());
  }
}

TEST(Walk, NoRuleEmitsNothingAndDeepTreesDoNotExhaustTheStack) {
  ParserPool pool;
  EXPECT_TRUE(walk(nullptr, SHAPE, pool).empty());
  // 100000 nested lists: far deeper than a recursive walk could go.
  const std::size_t depth = 100000;
  const std::string source =
      "x = " + std::string(depth, '[') + std::string(depth, ']') + "\ndef after(): pass\n";
  const auto symbols = walk(&test_rule, source, pool);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].qualified_name, "after");
}

// A rule called on the node types of a list, with no wrappers to look
// through, is walked inside the runtime: the contract's cases (headers that
// scope their later siblings under hidden nodes, extensions, empty
// outcomes, nesting far deeper than the runtime's fixed levels) give what
// the walk over lists of children gives, and a rule's error still reaches
// the caller.
TEST(Walk, TheRuntimeWalkKeepsTheContract) {
  const std::vector<std::string_view> types = {"class_definition", "function_definition", "expression_statement",
                                               "if_statement", "while_statement"};
  const std::size_t depth = 100000;
  const std::vector<std::string> sources = {
      "a\nb\nclass C:\n    x\n    def m(): pass\ndef g(): pass\nclass H:\n    def hidden(): pass\n"
      "def after(): pass\n",
      "class K:\n    if True:\n        def f():\n            def r_g(): pass\n    while x:\n"
      "        def w(): pass\ndef r_top():\n    def inner(): pass\ndef plain():\n    def kept(): pass\n",
      "def f(:\n    y\n    def g(): pass\nclass (\nz\ndef h(): pass\n",  // error nodes
      "x = " + std::string(depth, '[') + std::string(depth, ']') + "\ndef after(): pass\n",
  };
  ParserPool pool;
  for (const std::string& source : sources) {
    SCOPED_TRACE(source.substr(0, 40));
    const Tree tree = pool.parse("python", source);
    auto walk_with = [&](detail::Rule rule, const std::vector<std::string_view>* listed) {
      return detail::walk_declarations(rule, {}, false, tree.root_node(), source, "t.py", "h", listed);
    };
    const std::vector<SyntaxSymbol> lists = walk_with(&test_rule, nullptr);
    EXPECT_FALSE(lists.empty());
    EXPECT_EQ(walk_with(&test_rule, &types), lists);
  }
  const std::string& source = sources.front();
  const Tree tree = pool.parse("python", source);
  const detail::Rule failing = [](const Node& node, std::string_view text) -> std::optional<RuleOutcome> {
    if (node.type() == "function_definition") throw std::runtime_error("rule failed");
    return test_rule(node, text);
  };
  EXPECT_THROW(detail::walk_declarations(failing, {}, false, tree.root_node(), source, "t.py", "h", &types),
               std::runtime_error);
}

// A language's rule is called only on the node types it lists: over real
// files, with their macros, error nodes and templates, the walk finds the
// same declarations as one that calls the rule on every node.
TEST(Walk, RuleTypeListsMissNoDeclarationOfTheirRules) {
  struct Case {
    std::string language;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"java", read_rule_sample("Inventory.java")},
      {"go", read_rule_sample("store.go")},
      {"c", read_source_file("/usr/include/stdio.h")},
      {"c", read_source_file("/usr/include/x86_64-linux-gnu/sys/stat.h")},
      {"cpp", read_source_file("/usr/include/c++/12/bits/stl_vector.h")},
      {"cpp", read_source_file("/usr/include/c++/12/bits/basic_string.h")},
  };
  ParserPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::vector<std::string_view>* types = detail::rule_types(c.language);
    ASSERT_NE(types, nullptr);
    const Tree tree = pool.parse(c.language, c.source);
    const std::string hash = common::sha256_hex(c.source);
    auto walk_with = [&](const std::vector<std::string_view>* listed) {
      return detail::walk_declarations(detail::rule_for(c.language), detail::unwrap_rows(c.language),
                                       c.language == "cpp", tree.root_node(), c.source, "f", hash, listed);
    };
    const std::vector<SyntaxSymbol> every_node = walk_with(nullptr);
    EXPECT_GT(every_node.size(), 10u);
    EXPECT_EQ(walk_with(types), every_node);
  }
}

}  // namespace
}  // namespace trevik::syntax
