// Every compiled grammar loads and parses a small sample of its language
// without error nodes, and a node's children are the ones a tree cursor
// steps through.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "syntax/syntax.hpp"

namespace trevik::syntax {
namespace {

struct Sample {
  std::string language;
  std::string source;
  std::string root_type;
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"python", "class A:\n    def f(self):\n        return 1\n", "module"},
      {"javascript", "class A { f() { return 1; } }\n", "program"},
      {"typescript", "interface I { f(): number }\n", "program"},
      {"tsx", "const e = <div className=\"x\">hi</div>;\n", "program"},
      {"java", "package a.b;\nclass A { int f() { return 1; } }\n", "program"},
      {"kotlin", "package a.b\n\nclass A {\n    fun f(): Int = 1\n}\n", "source_file"},
      {"swift", "extension String { func shout() -> String { return self } }\n", "source_file"},
      {"go", "package shop\nfunc (c *Cart) Add() {}\n", "source_file"},
      {"ruby", "class Admin::User\n  def save; end\nend\n", "program"},
      {"rust", "struct P;\nimpl P { fn new() -> P { P } }\n", "source_file"},
      {"c", "struct s { int x; };\nint f(void) { return 0; }\n", "translation_unit"},
      {"cpp", "namespace n { template <class T> class A { void f(); }; }\n", "translation_unit"},
      {"csharp", "namespace N { class A { void F() {} } }\n", "compilation_unit"},
      {"php", "<?php\nnamespace App;\nclass User { function save() {} }\n", "program"},
      {"scala", "package a.b\nobject Main { def main(): Unit = {} }\n", "compilation_unit"},
      {"bash", "deploy() { echo hi; }\nfunction other { :; }\n", "program"},
      {"sql", "CREATE TABLE public.users (id int);\n", "program"},
  };
  return all;
}

TEST(GrammarSamples, EveryLanguageParsesItsSample) {
  ASSERT_EQ(samples().size(), FACTORIES.size());
  ParserPool pool;
  for (const auto& sample : samples()) {
    const Tree tree = pool.parse(sample.language, sample.source);
    const Node root = tree.root_node();
    EXPECT_EQ(root.type(), sample.root_type) << sample.language;
    EXPECT_FALSE(root.has_error()) << sample.language;
    EXPECT_EQ(root.end_byte(), sample.source.size()) << sample.language;
    EXPECT_GT(root.children().size(), 0u) << sample.language;
  }
  EXPECT_EQ(pool.size(), FACTORIES.size());
}

// Node::children takes a node's children in one pass inside the runtime
// (through a buffer of the call's own for a node with very many, such as a
// generated table's initializer), or through a cursor when they are nested
// deep under hidden nodes; either way they must be what a cursor gives,
// hidden nodes stepped through, on every node of every grammar; the branch
// children are those of them that have children.
TEST(GrammarSamples, ChildrenAreTheCursorsOnEveryNode) {
  std::vector<Sample> all = samples();
  std::string table = "int t[] = {";
  for (int i = 0; i < 6000; ++i) table += std::to_string(i) + ",";
  all.push_back({"c", table + "};\n", "translation_unit"});
  ParserPool pool;
  std::size_t few = 0, many = 0, most = 0;
  for (const auto& sample : all) {
    const Tree tree = pool.parse(sample.language, sample.source);
    std::vector<Node> stack{tree.root_node()};
    while (!stack.empty()) {
      const Node node = stack.back();
      stack.pop_back();
      std::vector<Node> expected;
      TSTreeCursor cursor = ts_tree_cursor_new(node.raw());
      if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
          expected.emplace_back(ts_tree_cursor_current_node(&cursor));
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
      }
      ts_tree_cursor_delete(&cursor);
      const std::vector<Node> children = node.children();
      ASSERT_EQ(children, expected) << sample.language << " " << node.type() << " at " << node.start_byte();
      std::vector<Node> branches{tree.root_node()};  // cleared by the call
      node.branch_children_into(branches);
      std::erase_if(expected, [](const Node& child) { return child.child_count() == 0; });
      ASSERT_EQ(branches, expected) << sample.language << " " << node.type() << " at " << node.start_byte();
      (children.size() > 4 ? many : few) += children.empty() ? 0 : 1;
      most = std::max(most, children.size());
      stack.insert(stack.end(), children.begin(), children.end());
    }
  }
  EXPECT_GT(few, 0u);
  EXPECT_GT(many, 0u);
  // The table's initializer: its numbers and commas.
  EXPECT_GE(most, 12000u);
}

}  // namespace
}  // namespace trevik::syntax
