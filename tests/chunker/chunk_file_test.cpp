// chunk_file and the node helpers over real parses of each language with
// definition rules.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <string>
#include <vector>

#include "chunker/chunker.hpp"
#include "chunker/chunker_internal.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "support/errors.hpp"
#include "support/runaway_parse.hpp"
#include "syntax/syntax.hpp"

namespace trevik::chunker {

// Chunks print as their line range, names and content in failure messages.
void PrintTo(const Chunk& c, std::ostream* out) {
  *out << "{" << c.start_line << "-" << c.end_line << ", " << c.symbol_name.value_or("<none>") << ", "
       << c.parent_name.value_or("<none>") << ", " << ::testing::PrintToString(c.content) << "}";
}

namespace {

using detail::descendants_of;
using detail::end_line;
using detail::node_name;
using detail::symbol_table;
using detail::walk;

// What a test checks of a chunk: line range, symbol and parent.
struct Shape {
  std::int64_t start;
  std::int64_t end;
  std::optional<std::string> symbol;
  std::optional<std::string> parent;
  bool operator==(const Shape&) const = default;
};

void PrintTo(const Shape& s, std::ostream* out) {
  *out << "{" << s.start << "-" << s.end << ", " << s.symbol.value_or("<none>") << ", "
       << s.parent.value_or("<none>") << "}";
}

// The chunks' shapes, after checking what holds of every returned chunk.
std::vector<Shape> shapes(const std::vector<Chunk>& chunks, std::string_view rel_path = "m.py") {
  std::vector<Shape> out;
  for (const Chunk& c : chunks) {
    EXPECT_EQ(c.content_hash, common::sha256_hex(c.content));
    EXPECT_EQ(c.file_path, rel_path);
    EXPECT_TRUE(c.content.starts_with("# file: " + std::string(rel_path) + "\n"));
    EXPECT_LE(c.start_line, c.end_line);
    out.push_back({c.start_line, c.end_line, c.symbol_name, c.parent_name});
  }
  return out;
}

// The non-blank lines of `source` ("\n"-separated) that lie in no chunk,
// after checking that each chunk's code holds exactly the lines of its
// range.
std::vector<std::int64_t> uncovered_lines(std::string_view source, const std::vector<Chunk>& chunks) {
  const detail::FileRows rows(source);
  std::vector<bool> inside(static_cast<std::size_t>(rows.count()) + 1, false);
  for (const Chunk& c : chunks) {
    const std::string code = c.content.substr(c.content.find("\n\n") + 2);
    EXPECT_EQ(std::count(code.begin(), code.end(), '\n'), c.end_line - c.start_line) << code;
    for (std::int64_t line = c.start_line; line <= std::min(c.end_line, rows.count()); ++line) {
      inside[static_cast<std::size_t>(line)] = true;
    }
  }
  std::vector<std::int64_t> out;
  for (std::int64_t line = 1; line <= rows.count(); ++line) {
    if (!inside[static_cast<std::size_t>(line)] && !rows.blank(line)) out.push_back(line);
  }
  return out;
}

// The code of a headed chunk (after the empty line).
std::string code_of(const Chunk& c) { return c.content.substr(c.content.find("\n\n") + 2); }

// `count` lines of Python statements of 40 characters each at `indent`.
std::string body(std::size_t count, std::string_view indent = "    ") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += indent;
    out += "value_" + std::to_string(i % 10) + " = compute(alpha, beta, gamma)\n";
  }
  return out;
}

std::vector<Chunk> chunk(std::string_view source, std::string_view language = "python",
                         std::string_view rel_path = "m.py") {
  return chunk_file(rel_path, source, "fh", language);
}

TEST(ChunkNodes, WalkIsPreOrderOverEveryDescendant) {
  syntax::ParserPool pool;
  const syntax::Tree tree = pool.parse("python", "def f(a):\n    return [a, (a + 1)]\nx = 1\n");
  std::vector<std::uint32_t> expected;  // start bytes in a recursive pre-order
  std::function<void(const syntax::Node&)> recurse = [&](const syntax::Node& n) {
    for (const syntax::Node& child : n.children()) {
      expected.push_back(child.start_byte() * 1000 + child.end_byte());
      recurse(child);
    }
  };
  recurse(tree.root_node());
  std::vector<std::uint32_t> got;
  walk(tree.root_node(), [&](const syntax::Node& n) { got.push_back(n.start_byte() * 1000 + n.end_byte()); });
  EXPECT_EQ(got, expected);
  EXPECT_GT(got.size(), 20u);  // anonymous nodes included

  std::size_t leaf_visits = 0;
  syntax::Node leaf = tree.root_node();
  while (leaf.child_count() > 0) leaf = leaf.child(0);
  walk(leaf, [&](const syntax::Node&) { ++leaf_visits; });
  EXPECT_EQ(leaf_visits, 0u);
}

// The nodes walk() visits whose type is one of `types`.
std::vector<std::uint32_t> walked_of(const syntax::Node& node, std::initializer_list<std::string_view> types) {
  std::vector<std::uint32_t> out;
  walk(node, [&](const syntax::Node& n) {
    if (std::find(types.begin(), types.end(), n.type()) != types.end())
      out.push_back(n.start_byte() * 1000 + n.end_byte());
  });
  return out;
}

std::vector<std::uint32_t> spans(const std::vector<syntax::Node>& nodes) {
  std::vector<std::uint32_t> out;
  for (const syntax::Node& n : nodes) out.push_back(n.start_byte() * 1000 + n.end_byte());
  return out;
}

TEST(ChunkNodes, DescendantsOfAreTheWalkedNodesOfTheirTypes) {
  // Methods nested in an anonymous class inside a method, a lambda's body,
  // and an inner class: every level is gone through, in walk() order.
  const std::string source =
      "class A {\n  void f() {\n    Runnable r = new Runnable() {\n      public void run() { g(() -> { h(); }); }\n"
      "    };\n  }\n  class B { B() {} int k() { return 1; } }\n  int x;\n}\n";
  syntax::ParserPool pool;
  const syntax::Tree tree = pool.parse("java", source);
  const TSLanguage* language = ts_tree_language(tree.root_node().raw().tree);
  const std::initializer_list<std::string_view> types = {"method_declaration", "constructor_declaration"};
  const std::vector<std::uint32_t> expected = walked_of(tree.root_node(), types);
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(spans(descendants_of(tree.root_node(), symbol_table(language, {types.begin(), types.end()}))),
            expected);
  // Anonymous nodes are among the descendants too.
  EXPECT_EQ(spans(descendants_of(tree.root_node(), symbol_table(language, {"{", "}"}))),
            walked_of(tree.root_node(), {"{", "}"}));
  EXPECT_EQ(descendants_of(tree.root_node(), symbol_table(language, {"no_such_type"})).size(), 0u);
  // Each found node starts where walk() sees it start, row and column.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> walked_points;
  walk(tree.root_node(), [&](const syntax::Node& n) {
    if (n.type() == "method_declaration" || n.type() == "constructor_declaration")
      walked_points.emplace_back(n.start_point().row, n.start_point().column);
  });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> found_points;
  const std::vector<std::uint8_t> methods = symbol_table(language, {types.begin(), types.end()});
  for (const syntax::Node& n : descendants_of(tree.root_node(), methods))
    found_points.emplace_back(n.start_point().row, n.start_point().column);
  EXPECT_EQ(found_points, walked_points);
  EXPECT_EQ(found_points.front(), std::make_pair(1u, 2u));
}

// Runs `f` on a thread with a stack of `bytes`.
void on_small_stack(std::size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ChunkNodes, DeeplyNestedFileNeedsNoStack) {
  // 20,000 nested lists walked on a 128 KiB stack: a recursive walk would
  // overflow it.
  const std::size_t depth = 20000;
  const std::string source = "x = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  syntax::ParserPool pool;
  const syntax::Tree tree = pool.parse("python", source);
  std::size_t lists = 0;
  on_small_stack(128 * 1024, [&] {
    walk(tree.root_node(), [&](const syntax::Node& n) { lists += n.type() == "list"; });
  });
  EXPECT_EQ(lists, depth);
  std::size_t found = 0;
  on_small_stack(128 * 1024, [&] {
    const TSLanguage* language = ts_tree_language(tree.root_node().raw().tree);
    found = descendants_of(tree.root_node(), symbol_table(language, {"list"})).size();
  });
  EXPECT_EQ(found, depth);
}

TEST(ChunkNodes, NameAndLineNumbers) {
  syntax::ParserPool pool;
  const std::string source =
      "import os\n\n\n\n"
      "@first\n@second(1)\ndef handler(x):\n    return x\n";
  const syntax::Tree tree = pool.parse("python", source);
  const syntax::Node decorated = tree.root_node().child(1);
  ASSERT_EQ(decorated.type(), "decorated_definition");
  EXPECT_EQ(node_name(decorated, source), "handler");
  EXPECT_EQ(decorated.start_point().row, 4u);                     // first line 5
  EXPECT_EQ(end_line(decorated), 8);                              // ends inside row 7
  EXPECT_EQ(node_name(tree.root_node().child(0), source), "os");  // an import's "name" field
  const syntax::Tree statement = pool.parse("python", "x = f(y)\n");
  EXPECT_EQ(node_name(statement.root_node().child(0), source), std::nullopt);

  // The root of a file of 12 lines ends at row 12, column 0: last line 12;
  // without the final line feed it ends inside row 11: last line 12 too.
  const std::string twelve = body(12, "");
  EXPECT_EQ(end_line(pool.parse("python", twelve).root_node()), 12);
  EXPECT_EQ(end_line(pool.parse("python", twelve.substr(0, twelve.size() - 1)).root_node()), 12);
  EXPECT_EQ(end_line(pool.parse("python", twelve + "y = 2").root_node()), 13);
}

TEST(ChunkNodes, DocCommentsAndDecoratorsDirectlyAbove) {
  struct Case {
    std::string label;
    std::string language;
    std::string source;
    std::string type;         // of the first node of this type in walk order
    std::uint32_t first_row;  // where its text starts
  };
  const std::vector<Case> cases = {
      {"python_hash_block", "python", "x = 1\n\n# Adds.\n# Twice.\ndef f():\n    pass\n",
       "function_definition", 2},
      {"python_blank_line_between", "python", "# Header.\n\ndef f():\n    pass\n", "function_definition", 2},
      {"python_trailing_comment_of_code", "python", "x = 1  # one\ndef f():\n    pass\n",
       "function_definition", 1},
      {"python_decorated_inner_definition", "python", "# Doc.\n@d\ndef f():\n    pass\n",
       "function_definition", 2},
      {"java_javadoc", "java", "class A {\n  int x;\n  /**\n   * Makes one.\n   */\n  A() {}\n}\n",
       "constructor_declaration", 2},
      {"java_line_comment_after_brace", "java", "class A { // note\n  void m() {}\n}\n", "method_declaration",
       1},
      {"kotlin_kdoc", "kotlin", "class A {\n  /** Makes one. */\n  constructor(a: Int) {}\n}\n",
       "secondary_constructor", 1},
      {"swift_triple_slash", "swift", "class A {\n  /// Makes one.\n  /// Really.\n  init(a: Int) {}\n}\n",
       "init_declaration", 1},
      {"typescript_jsdoc_above_export", "typescript", "/** Adds. */\nexport function f() {}\n",
       "export_statement", 0},
      {"typescript_jsdoc_and_decorator_in_class", "typescript",
       "class A {\n  x = 1;\n  /** Saves. */\n  @logged()\n  save() {}\n}\n", "method_definition", 2},
      // A doc comment is its definition's across blank lines; other comments
      // are not, and a doc comment of a field stays with the field.
      {"java_javadoc_blank_line_before_class", "java", "/**\n * A ledger.\n */\n\npublic class A {}\n",
       "class_declaration", 0},
      {"java_javadoc_blank_line_before_annotated_method", "java",
       "class A {\n  // Group.\n  /** Adds. */\n\n  @Override\n  void m() {}\n}\n", "method_declaration", 1},
      {"java_line_comment_blank_line_before_method", "java", "class A {\n  // note\n\n  void m() {}\n}\n",
       "method_declaration", 3},
      {"java_block_comment_blank_line_before_class", "java", "/* License. */\n\nclass A {}\n", "class_declaration",
       2},
      {"java_javadoc_of_a_field", "java", "class A {\n  /** Count. */\n  int n;\n\n  void m() {}\n}\n",
       "method_declaration", 4},
      {"typescript_jsdoc_blank_line_before_export", "typescript", "/** Adds. */\n\nexport function f() {}\n",
       "export_statement", 0},
  };
  syntax::ParserPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const syntax::Tree tree = pool.parse(c.language, c.source);
    syntax::Node found;
    walk(tree.root_node(), [&](const syntax::Node& n) {
      if (!found && n.type() == c.type) found = n;
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(detail::leading_node(found, c.source).start_point().row, c.first_row);
  }
}

TEST(ChunkFile, ConstructorsAreMethodsWithTheirDocComments) {
  // A class of two methods big enough to stand alone: one plain, then a
  // constructor under a doc comment.
  const auto lines = [](std::string_view statement) {
    std::string out;
    for (int i = 0; i < 30; ++i) out += "    " + std::string(statement) + "\n";
    return out;
  };
  struct Case {
    std::string language;
    std::string source;
    std::optional<std::string> constructor_name;
    std::string constructor_code;  // how the constructor's chunk begins, indented as in the file
  };
  const std::vector<Case> cases = {
      {"java",
       "class Big {\n  int field;\n  void first() {\n" + lines("x = compute(alpha, beta, gamma);") +
           "  }\n  /** Makes one. */\n  Big(int a) {\n" + lines("x = compute(alpha, beta, gamma);") +
           "  }\n}\n",
       "Big", "  /** Makes one. */\n  Big(int a) {"},
      {"kotlin",
       "class Big {\n  val field = 1\n  fun first() {\n" + lines("val x = compute(alpha, beta, gamma)") +
           "  }\n  /** Makes one. */\n  constructor(a: Int) {\n" +
           lines("val x = compute(alpha, beta, gamma)") + "  }\n}\n",
       std::nullopt, "  /** Makes one. */\n  constructor(a: Int) {"},
      {"swift",
       "class Big {\n  var field = 1\n  func first() {\n" + lines("let x = compute(alpha, beta, gamma)") +
           "  }\n  /// Makes one.\n  init(a: Int) {\n" + lines("let x = compute(alpha, beta, gamma)") +
           "  }\n}\n",
       "init", "  /// Makes one.\n  init(a: Int) {"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::vector<Chunk> chunks = chunk(c.source, c.language, "m.x");
    // The class's line and field join the first method; the closing brace
    // joins the constructor.
    EXPECT_EQ(shapes(chunks, "m.x"),
              (std::vector<Shape>{{1, 34, "Big", "Big"}, {35, 68, c.constructor_name, "Big"}}));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(code_of(chunks[1]).starts_with(c.constructor_code)) << code_of(chunks[1]);
    EXPECT_EQ(uncovered_lines(c.source, chunks), std::vector<std::int64_t>{});
  }
}

TEST(ChunkFile, JavadocSetOffByABlankLineStaysWithItsClass) {
  // The class is split into its methods; its Javadoc, a blank line above it,
  // is among the class's own lines, not in a window of the file's head.
  std::string methods;
  for (int i = 0; i < 60; ++i) methods += "  void m" + std::to_string(i) + "() { compute(alpha, beta, gamma); }\n";
  const std::string source =
      "package p;\n\nimport java.util.List;\n\n/**\n * Keeps the ledger of accounts.\n */\n\npublic class Ledger {\n" +
      methods + "}\n";
  const std::vector<Chunk> chunks = chunk(source, "java", "Ledger.java");
  const auto holding = [&](std::int64_t line) {
    return std::find_if(chunks.begin(), chunks.end(),
                        [&](const Chunk& c) { return c.start_line <= line && line <= c.end_line; });
  };
  ASSERT_NE(holding(6), chunks.end());
  EXPECT_EQ(holding(6)->parent_name, "Ledger");
  EXPECT_EQ(holding(6)->start_line, 5);
  EXPECT_EQ(holding(1)->end_line, 3);  // package and import alone
  EXPECT_EQ(uncovered_lines(source, chunks), std::vector<std::int64_t>{});
}

// The lines in chunks' ranges whose text the chunk does not hold whole: each
// line of a chunk's code must be its line of the file, except that a chunk
// starting inside its first line holds the end of that line.
std::vector<std::int64_t> lines_cut_short(std::string_view source, const std::vector<Chunk>& chunks) {
  const detail::FileRows rows(source);
  std::vector<std::int64_t> out;
  for (const Chunk& c : chunks) {
    const std::string code = code_of(c);
    std::int64_t line = c.start_line;
    for (std::size_t from = 0; from <= code.size(); ++line) {
      const std::size_t feed = std::min(code.find('\n', from), code.size());
      const std::string_view held = std::string_view(code).substr(from, feed - from);
      const std::string_view row = rows.row(line);
      if (line == c.start_line ? !row.ends_with(held) : row != held) out.push_back(line);
      from = feed + 1;
    }
  }
  return out;
}

TEST(ChunkFile, ADefinitionHoldsWhatFollowsItOnItsLastLine) {
  // A comment or closing punctuation after a definition on its last line is
  // in the definition's range, so in no window: the definition's text holds
  // it. Code after it on the line (another definition) is left to its own
  // chunk, which starts there.
  std::string methods;
  for (int i = 0; i < 30; ++i) {
    methods += "  int method" + std::to_string(i) + "(int a) {\n    return a * compute(alpha, beta, gamma);\n  }\n";
  }
  struct Case {
    std::string language;
    std::string source;
    std::vector<std::int64_t> cut_short;
  };
  const std::vector<Case> cases = {
      // Methods of a class split into them: a constructor and a method of an
      // anonymous class closed by "}};".
      {"java",
       "class Big {\n" + methods +
           "  Big() {}                 // no instances\n"
           "  Callable<Object> wrap() {\n"
           "    return new Callable<Object>() {\n"
           "      public Object call() { return run(); }};\n"
           "  }\n"
           "  void a() {} void b() {}\n"
           "}\n",
       {97}},
      {"python",
       "def first():\n    return 1  # the answer\n\nclass Point:\n    x = 0  # origin\n", {}},
      {"typescript",
       "function f() { return 1; } // one\nclass C { m() {} }; /* two */ // three\n"
       "function a() {} function b() {}\n",
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    const std::vector<Chunk> chunks = chunk(c.source, c.language, "m.x");
    EXPECT_EQ(lines_cut_short(c.source, chunks), c.cut_short) << ::testing::PrintToString(chunks);
    EXPECT_EQ(uncovered_lines(c.source, chunks), std::vector<std::int64_t>{});
  }
}

TEST(ChunkFile, WindowOnlyLanguageNeverParses) {
  syntax::ParserPool pool;
  syntax::ParserPool other;
  const std::string source = "package main\n\nfunc main() {}\n";
  const syntax::Tree tree = other.parse("go", source);
  const std::vector<Chunk> chunks =
      chunk_file("cmd/main.go", source, "fh", "go", {.tree = &tree, .pool = &pool});
  EXPECT_EQ(shapes(chunks, "cmd/main.go"), (std::vector<Shape>{{1, 3, std::nullopt, std::nullopt}}));
  EXPECT_EQ(chunks[0].content, "# file: cmd/main.go\n\npackage main\n\nfunc main() {}");
  EXPECT_EQ(chunks[0].language, "go");
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(has_definition_rules("go"));
  EXPECT_TRUE(has_definition_rules("tsx"));
}

TEST(ChunkFile, PythonTopLevelShapes) {
  struct Case {
    std::string label;
    std::string source;
    std::vector<Shape> expected;
  };
  const std::string small_pair =
      "import os\nimport sys\n\ndef first():\n    return 1\n\n\ndef second():\n    return 2\n";
  const std::vector<Case> cases = {
      {"empty_file", "", {}},
      {"imports_only_windowed", "import os\nx = os.sep\n", {{1, 2, std::nullopt, std::nullopt}}},
      // The imports are windowed and merge with the functions.
      {"two_small_functions_merge_with_imports", small_pair, {{1, 9, "first", std::nullopt}}},
      {"decorated_function_starts_at_first_decorator",
       "\n\n@cache\n@trace(level=2)\ndef handler():\n    pass\n",
       {{3, 6, "handler", std::nullopt}}},
      {"no_final_line_feed_ends_inside_last_row", "def f():\n    return 1", {{1, 2, "f", std::nullopt}}},
      {"oversized_function_is_windowed_under_its_name",
       "\n\ndef big():\n" + body(60),
       {{3, 48, "big", std::nullopt}, {44, 63, "big", std::nullopt}}},
      {"errors_wrapping_everything_windowed", "def (:\n  ) ) )\n", {{1, 2, std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<Chunk> chunks = chunk(c.source);
    EXPECT_EQ(shapes(chunks), c.expected);
    EXPECT_EQ(uncovered_lines(c.source, chunks), std::vector<std::int64_t>{});
  }
  // The merged chunk holds the file's lines 1 to 9 as they are.
  const std::vector<Chunk> pair = chunk(small_pair);
  EXPECT_EQ(code_of(pair[0]), small_pair.substr(0, small_pair.size() - 1));
}

TEST(ChunkFile, OversizedClassSplitsIntoTaggedMethods) {
  const std::string source =
      "@dataclass\n"       // 1
      "@register('x')\n"   // 2
      "class Service:\n"   // 3
      "    '''Docs.'''\n"  // 4
      "    limit = 3\n"    // 5
      "    def start(self):\n" +
      body(30, "        ") +       // 6-36
      "    @property\n"            // 37
      "    def name(self):\n"      // 38
      "        return 'n'\n"       // 39
      "    def run(self):\n"       // 40
      "        def inner():\n"     // 41
      "            return 1\n"     // 42
      "        return inner\n"     // 43
      "    class Nested:\n"        // 44
      "        def deep(self):\n"  // 45
      "            pass\n"         // 46
      "    def huge(self):\n" +
      body(60, "        ");  // 47-107
  const std::vector<Chunk> chunks = chunk(source);
  EXPECT_EQ(shapes(chunks), (std::vector<Shape>{
                                // The class's own lines (decorators, docstring, field) are
                                // windowed under its name and absorb the first method.
                                {1, 36, "Service", "Service"},
                                // The decorated method is one chunk, decorators included; it
                                // absorbed run().
                                {37, 43, "name", "Service"},
                                // inner() is not joined to what follows: line 43 lies between.
                                {41, 42, "inner", "Service"},
                                {44, 46, "Service", "Service"},  // the nested class's line and its method
                                {47, 88, "huge", "Service"},
                                {84, 107, "huge", "Service"},
                            }));
  // A method's first line keeps its indentation, as the lines below it do.
  EXPECT_EQ(code_of(chunks[3]), "    class Nested:\n        def deep(self):\n            pass");
  EXPECT_TRUE(
      code_of(chunks[1]).starts_with("    @property\n    def name(self):\n        return 'n'\n    def run(self):"));
  for (const Chunk& c : chunks) {
    EXPECT_TRUE(c.content.starts_with("# file: m.py\n# in class: Service\n\n"));
  }
  EXPECT_TRUE(code_of(chunks[0]).starts_with("@dataclass\n@register('x')\nclass Service:\n    '''Docs.'''"));
  EXPECT_EQ(uncovered_lines(source, chunks), std::vector<std::int64_t>{});
}

TEST(ChunkFile, DecoratedMethodsOfASplitClassAreChunkedOnce) {
  // Small decorated methods between others, as a request class's
  // properties are: each line lies in one chunk, and no chunk ends with the
  // decorator of a method that another chunk holds.
  std::string source = "class Request:\n    def __init__(self, uri):\n" + body(40, "        ");  // 1-42
  for (const char* name : {"uri_query", "uri_query_params", "duplicate_params"}) {
    source += std::string("\n    @property\n    def ") + name + "(self):\n        return parse(self.uri)\n";
  }
  const std::vector<Chunk> chunks = chunk(source);
  std::vector<int> claims(static_cast<std::size_t>(detail::FileRows(source).count()) + 1, 0);
  for (const Chunk& c : chunks) {
    EXPECT_FALSE(code_of(c).ends_with("@property")) << code_of(c);
    for (std::int64_t line = c.start_line; line <= c.end_line; ++line) ++claims[static_cast<std::size_t>(line)];
  }
  for (std::size_t line = 1; line < claims.size(); ++line) EXPECT_LE(claims[line], 1) << "line " << line;
  EXPECT_EQ(uncovered_lines(source, chunks), std::vector<std::int64_t>{});
  // The three properties (lines 44-46, 48-50, 52-54) make one chunk, named
  // after the first, that starts with its decorator.
  EXPECT_EQ(shapes(chunks), (std::vector<Shape>{{1, 42, "Request", "Request"},
                                                {44, 54, "uri_query", "Request"}}));
  EXPECT_TRUE(code_of(chunks[1]).starts_with("    @property\n    def uri_query(self):\n"));
}

TEST(ChunkFile, ClassWithoutMethods) {
  // Fields only and oversized: windows named after the class, tagged with it.
  std::string fields = "class Settings:\n" + body(60);
  const std::vector<Chunk> windows = chunk("import os\n" + fields);
  EXPECT_EQ(shapes(windows), (std::vector<Shape>{{1, 1, std::nullopt, std::nullopt},
                                                 {2, 47, "Settings", "Settings"},
                                                 {43, 62, "Settings", "Settings"}}));
  EXPECT_TRUE(windows[1].content.starts_with("# file: m.py\n# in class: Settings\n\nclass Settings:"));

  // Oversized only with its decorators: one chunk of the class alone.
  const std::string decorators = "@decorate(" + std::string(1900, 'a') + ")\n";
  const std::vector<Chunk> whole = chunk(decorators + "class Small:\n    x = 1\n");
  // The decorator line opens the class's windows, under the class's name.
  EXPECT_EQ(shapes(whole), (std::vector<Shape>{{1, 1, "Small", "Small"}, {2, 3, "Small", "Small"}}));
  EXPECT_EQ(code_of(whole[1]), "class Small:\n    x = 1");
}

// A class too big for one chunk and without methods to split it at (a
// declared class of method signatures, an interface of fields) is windowed
// from its doc comment, which is no chunk of its own.
TEST(ChunkFile, DocCommentOpensTheWindowsOfAClassWithoutMethods) {
  std::string signatures;
  for (int i = 0; i < 60; ++i) signatures += "  enableHostNumber" + std::to_string(i) + " (host: string): void\n";
  const std::string source = "import Dispatcher from './dispatcher'\n\n"
                             "/** A mocked agent that intercepts the requests sent through it. */\n"
                             "declare class MockAgent extends Dispatcher {\n" +
                             signatures + "}\n\nexport default MockAgent\n";
  const std::vector<Chunk> chunks = chunk(source, "typescript", "m.d.ts");
  const std::vector<Shape> got = shapes(chunks, "m.d.ts");
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], (Shape{1, 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(got[1].start, 3);
  EXPECT_EQ(got[1].parent, "MockAgent");
  EXPECT_TRUE(code_of(chunks[1]).starts_with("/** A mocked agent that intercepts the requests sent through it. */\n"
                                             "declare class MockAgent extends Dispatcher {\n"))
      << code_of(chunks[1]);
  for (const Chunk& c : chunks) EXPECT_FALSE(code_of(c).starts_with("/**") && c.start_line == c.end_line);
  EXPECT_EQ(uncovered_lines(source, chunks), std::vector<std::int64_t>{});
}

TEST(ChunkFile, ExportedDeclarationsAreDefinitions) {
  const std::string exported = "export function a() { return 1; }\nexport class B { m() {} }\n";
  for (const std::string_view language : {"typescript", "tsx"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(shapes(chunk(exported, language, "m.ts"), "m.ts"),
              (std::vector<Shape>{{1, 2, "a", std::nullopt}}));
    // Each big enough to stand alone: "export default" and "declare" too.
    const std::string source = "export function alpha(): number {\n" + body(40, "  ") + "}\n" +
                               "export default function beta(): number {\n" + body(40, "  ") + "}\n" +
                               "declare class Gamma {\n" + body(40, "  ") + "}\n" +
                               "export abstract class Delta {\n" + body(40, "  ") + "}\n";
    const std::vector<Chunk> chunks = chunk(source, language, "m.ts");
    EXPECT_EQ(shapes(chunks, "m.ts"), (std::vector<Shape>{{1, 42, "alpha", std::nullopt},
                                                          {43, 84, "beta", std::nullopt},
                                                          {85, 126, "Gamma", std::nullopt},
                                                          {127, 168, "Delta", std::nullopt}}));
    EXPECT_TRUE(code_of(chunks[1]).starts_with("export default function beta()"));
    // An exported interface too big for one chunk, with no methods to split
    // it at, is windowed from the start of its line, "export" included.
    std::string members;
    for (int i = 0; i < 80; ++i) members += "  optionNumber" + std::to_string(i) + "?: string | undefined;\n";
    const std::vector<Chunk> windows =
        chunk("export interface Options {\n" + members + "}\n", language, "m.ts");
    ASSERT_GE(windows.size(), 2u);
    EXPECT_EQ(windows[0].start_line, 1);
    EXPECT_TRUE(code_of(windows[0]).starts_with("export interface Options {\n  optionNumber0?"))
        << code_of(windows[0]);
  }
}

TEST(ChunkFile, JavaKotlinSwiftClasses) {
  // 30 methods of 3 lines each, written by `head` (the line before the body).
  const auto methods = [](const std::function<std::string(const std::string&)>& head) {
    std::string out;
    for (int i = 0; i < 30; ++i) {
      out += "  " + head("method" + std::to_string(i)) + " {\n    return a * " + std::to_string(i) +
             " + compute(alpha, beta, gamma);\n  }\n";
    }
    return out;
  };
  const std::string java_methods = methods([](const std::string& n) { return "int " + n + "(int a)"; });
  const std::string kotlin_methods =
      methods([](const std::string& n) { return "fun " + n + "(a: Int): Int"; });
  const std::string swift_methods =
      methods([](const std::string& n) { return "func " + n + "(a: Int) -> Int"; });
  struct Case {
    std::string label;
    std::string language;
    std::string source;
    std::vector<Shape> expected;
  };
  const std::vector<Case> cases = {
      // The package line is windowed and absorbs the class.
      {"java_small_class",
       "java",
       "package p;\nclass Small {\n  void run() {}\n}\n",
       {{1, 4, "Small", std::nullopt}}},
      {"java_interface", "java", "interface Shape {\n  double area();\n}\n", {{1, 3, "Shape", std::nullopt}}},
      // Merged while the running chunk stays below 256 tokens: the class's
      // line and 14 Java methods, 13 of the longer Kotlin and Swift ones
      // (12 Swift ones in the second chunk, whose methods keep their indentation);
      // the closing brace joins the last.
      {"java_big_class_per_method_then_merged",
       "java",
       "class Big {\n" + java_methods + "}\n",
       {{1, 43, "Big", "Big"}, {44, 85, "method14", "Big"}, {86, 92, "method28", "Big"}}},
      {"kotlin_big_class_per_method",
       "kotlin",
       "class Big {\n" + kotlin_methods + "}\n",
       {{1, 40, "Big", "Big"}, {41, 79, "method13", "Big"}, {80, 92, "method26", "Big"}}},
      {"swift_big_class_per_method",
       "swift",
       "class Big {\n" + swift_methods + "}\n",
       {{1, 40, "Big", "Big"}, {41, 76, "method13", "Big"}, {77, 92, "method25", "Big"}}},
      {"kotlin_class_and_function",
       "kotlin",
       "class Greeter {\n  fun greet() = \"hi\"\n}\n\nfun main() {\n  println(1)\n}\n",
       {{1, 7, "Greeter", std::nullopt}}},
      {"swift_class_protocol_function",
       "swift",
       "protocol Shape {\n  func area() -> Double\n}\nclass Box {\n  func open() {}\n}\n",
       {{1, 6, "Shape", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shapes(chunk(c.source, c.language, "m.x"), "m.x"), c.expected);
  }
}

TEST(ChunkFile, HandedOverTreeGivesTheSameChunksWithoutParsing) {
  const std::string source = "import os\n\ndef f():\n    return 1\n\nclass C:\n" + body(130);
  syntax::ParserPool own;
  const syntax::Tree tree = own.parse("python", source);
  syntax::ParserPool unused;
  const std::vector<Chunk> from_tree =
      chunk_file("m.py", source, "fh", "python", {.tree = &tree, .pool = &unused});
  EXPECT_EQ(unused.size(), 0u);
  syntax::ParserPool pool;
  EXPECT_EQ(from_tree, chunk_file("m.py", source, "fh", "python", {.pool = &pool}));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(from_tree, chunk("" + source));
  EXPECT_EQ(shapes(from_tree), (std::vector<Shape>{{1, 4, "f", std::nullopt},
                                                   {6, 51, "C", "C"},
                                                   {47, 91, "C", "C"},
                                                   {87, 131, "C", "C"},
                                                   {127, 136, "C", "C"}}));
}

TEST(ChunkFile, InvalidUtf8IsChunkedFromItsDecodedText) {
  // A tree of the raw bytes does not fit the decoded text (0xff becomes three
  // bytes); it is set aside and the decoded text parsed.
  const std::string raw = "s = '\xff\xfe'\n\ndef f():\n    return '\xff'\n";
  syntax::ParserPool pool;
  const syntax::Tree raw_tree = pool.parse("python", raw);
  const std::vector<Chunk> chunks = chunk_file("m.py", raw, "fh", "python", {.tree = &raw_tree});
  EXPECT_EQ(chunks, chunk(common::decode_utf8_replace(raw)));
  ASSERT_EQ(shapes(chunks), (std::vector<Shape>{{1, 4, "f", std::nullopt}}));
  EXPECT_EQ(code_of(chunks[0]), "s = '\uFFFD\uFFFD'\n\ndef f():\n    return '\uFFFD'");
  EXPECT_EQ(shapes(chunk("x = '\xff'\n", "go", "m.py")),
            (std::vector<Shape>{{1, 1, std::nullopt, std::nullopt}}));
}

TEST(ChunkFile, TreeOfOtherBytesIsSetAside) {
  // The pipeline hands over the tree of a file's raw bytes with the text
  // decoded with replacement: longer than the bytes, so its offsets would
  // shift after the first replaced byte.
  const std::string raw = "s = '\xff'\ndef first():\n    return 1\n\n\ndef second():\n    return 2\n";
  const std::string text = common::decode_utf8_replace(raw);
  syntax::ParserPool pool;
  const syntax::Tree raw_tree = pool.parse("python", raw);
  syntax::ParserPool own;
  const std::vector<Chunk> chunks =
      chunk_file("m.py", text, "fh", "python", {.tree = &raw_tree, .pool = &own});
  EXPECT_EQ(own.size(), 1u);  // the text was parsed
  EXPECT_EQ(chunks, chunk(text));
  EXPECT_EQ(code_of(chunks.at(0)),
            "s = '\uFFFD'\ndef first():\n    return 1\n\n\ndef second():\n    return 2");
  const syntax::Tree longer = pool.parse("python", "def function_with_a_long_name():\n    pass\n");
  EXPECT_EQ(chunk_file("m.py", "def f(): pass\n", "fh", "python", {.tree = &longer}),
            chunk("def f(): pass\n"));

  // Same length, but the function's range ends inside a two-byte character:
  // the strict decoding of node ranges refuses it.
  const syntax::Tree ascii = pool.parse("python", "def f(): return 1\n##");
  test_support::raised_message<common::UnicodeDecodeError>(
      [&] { chunk_file("m.py", "x = 'abcdefghijk\u00e9'\n", "fh", "python", {.tree = &ascii}); },
      "UnicodeDecodeError");
}

// A provider with no grammar package installed at all.
class NothingInstalled : public syntax::GrammarProvider {
 public:
  std::string package_version(std::string_view package) const override {
    throw syntax::PackageNotFoundError(std::string(package));
  }
  void load_runtime() const override { throw syntax::ModuleLoadError("no runtime"); }
  const TSLanguage* call_factory(std::string_view, std::string_view) const override {
    throw syntax::ModuleLoadError("no grammar");
  }
};

TEST(ChunkFile, MissingGrammarPropagatesInsteadOfWindowing) {
  const NothingInstalled provider;
  syntax::ParserPool pool(provider);
  test_support::raised_message<syntax::SyntaxDependencyError>(
      [&] { chunk_file("m.py", "def f(): pass\n", "fh", "python", {.pool = &pool}); },
      "SyntaxDependencyError");
  // A window-only language does not reach the grammar.
  EXPECT_EQ(chunk_file("m.rb", "puts 1\n", "fh", "ruby", {.pool = &pool}).size(), 1u);
}

TEST(ChunkFile, ARunawayParseFallsBackToWindows) {
  syntax::ParserPool pool(syntax::installed_grammars(), std::chrono::milliseconds(200));
  const std::string& source = test_support::RUNAWAY_TSX_SOURCE;
  const std::vector<Chunk> chunks = chunk_file("ui/app.tsx", source, "fh", "tsx", {.pool = &pool});
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(shapes(chunks, "ui/app.tsx"), (std::vector<Shape>{{1, 6, std::nullopt, std::nullopt}}));
  EXPECT_EQ(chunks[0].language, "tsx");
}

}  // namespace
}  // namespace trevik::chunker
