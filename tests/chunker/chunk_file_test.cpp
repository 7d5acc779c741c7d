// chunk_file and the node helpers over real parses of each language with
// definition rules.
#include <gtest/gtest.h>
#include <pthread.h>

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

using detail::end_line;
using detail::node_name;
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
  EXPECT_EQ(decorated.start_point().row, 4u);  // first line 5
  EXPECT_EQ(end_line(decorated), 8);           // ends inside row 7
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
      {"two_small_functions_merge_imports_left_out", small_pair, {{4, 9, "first", std::nullopt}}},
      {"decorated_function_starts_at_first_decorator",
       "x = 1\n@cache\n@trace(level=2)\ndef handler():\n    pass\n", {{2, 5, "handler", std::nullopt}}},
      {"no_final_line_feed_ends_inside_last_row", "def f():\n    return 1",
       {{1, 2, "f", std::nullopt}}},
      {"oversized_function_is_windowed_under_its_name", "\n\ndef big():\n" + body(60),
       {{3, 48, "big", std::nullopt}, {44, 63, "big", std::nullopt}}},
      {"errors_wrapping_everything_windowed", "def (:\n  ) ) )\n",
       {{1, 2, std::nullopt, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shapes(chunk(c.source)), c.expected);
  }
  const std::vector<Chunk> pair = chunk(small_pair);
  EXPECT_EQ(code_of(pair[0]), "def first():\n    return 1\n\ndef second():\n    return 2");
}

TEST(ChunkFile, OversizedClassSplitsIntoTaggedMethods) {
  const std::string source =
      "@dataclass\n"                                // 1
      "@register('x')\n"                            // 2
      "class Service:\n"                            // 3
      "    '''Docs.'''\n"                           // 4
      "    limit = 3\n"                             // 5
      "    def start(self):\n" + body(30, "        ") +  // 6-36
      "    @property\n"                             // 37
      "    def name(self):\n"                       // 38
      "        return 'n'\n"                        // 39
      "    def run(self):\n"                        // 40
      "        def inner():\n"                      // 41
      "            return 1\n"                      // 42
      "        return inner\n"                      // 43
      "    class Nested:\n"                         // 44
      "        def deep(self):\n"                   // 45
      "            pass\n"                          // 46
      "    def huge(self):\n" + body(60, "        ");  // 47-107
  const std::vector<Chunk> chunks = chunk(source);
  EXPECT_EQ(shapes(chunks),
            (std::vector<Shape>{
                {6, 36, "start", "Service"},
                // The decorated method and the method it wraps overlap: never merged.
                {37, 39, "name", "Service"},
                {38, 43, "name", "Service"},  // the wrapped method absorbed run()
                // inner() absorbed the nested class's method, tagged with the outer class.
                {41, 46, "inner", "Service"},
                {47, 88, "huge", "Service"},
                {84, 107, "huge", "Service"},
            }));
  EXPECT_EQ(code_of(chunks[3]), "def inner():\n            return 1\n\ndef deep(self):\n            pass");
  for (const Chunk& c : chunks) {
    EXPECT_TRUE(c.content.starts_with("# file: m.py\n# in class: Service\n\n"));
    EXPECT_EQ(c.content.find("@dataclass"), std::string::npos);  // decorators in no chunk
    EXPECT_EQ(c.content.find("limit = 3"), std::string::npos);   // nor fields
  }
}

TEST(ChunkFile, ClassWithoutMethods) {
  // Fields only and oversized: windows named after the class, tagged with it.
  std::string fields = "class Settings:\n" + body(60);
  const std::vector<Chunk> windows = chunk("import os\n" + fields);
  EXPECT_EQ(shapes(windows), (std::vector<Shape>{{2, 47, "Settings", "Settings"},
                                                 {43, 62, "Settings", "Settings"}}));
  EXPECT_TRUE(windows[0].content.starts_with("# file: m.py\n# in class: Settings\n\nclass Settings:"));

  // Oversized only with its decorators: one chunk of the class alone.
  const std::string decorators = "@decorate(" + std::string(1900, 'a') + ")\n";
  const std::vector<Chunk> whole = chunk(decorators + "class Small:\n    x = 1\n");
  EXPECT_EQ(shapes(whole), (std::vector<Shape>{{2, 3, "Small", std::nullopt}}));
  EXPECT_EQ(code_of(whole[0]), "class Small:\n    x = 1");
}

TEST(ChunkFile, TypeScriptExportsAreNotAtTheTopLevel) {
  const std::string exported =
      "export function a() { return 1; }\nexport class B { m() {} }\n";
  for (const std::string_view language : {"typescript", "tsx"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(shapes(chunk(exported, language, "m.ts"), "m.ts"),
              (std::vector<Shape>{{1, 2, std::nullopt, std::nullopt}}));
    EXPECT_EQ(shapes(chunk(exported + "function plain(): number {\n  return 2;\n}\n", language,
                           "m.ts"),
                     "m.ts"),
              (std::vector<Shape>{{3, 5, "plain", std::nullopt}}));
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
  const std::string kotlin_methods = methods([](const std::string& n) { return "fun " + n + "(a: Int): Int"; });
  const std::string swift_methods = methods([](const std::string& n) { return "func " + n + "(a: Int) -> Int"; });
  struct Case {
    std::string label;
    std::string language;
    std::string source;
    std::vector<Shape> expected;
  };
  const std::vector<Case> cases = {
      {"java_small_class", "java", "package p;\nclass Small {\n  void run() {}\n}\n",
       {{2, 4, "Small", std::nullopt}}},
      {"java_interface", "java", "interface Shape {\n  double area();\n}\n",
       {{1, 3, "Shape", std::nullopt}}},
      // Merged while the running chunk stays below 256 tokens: 14 Java methods,
      // 13 of the longer Kotlin and Swift ones.
      {"java_big_class_per_method_then_merged", "java", "class Big {\n" + java_methods + "}\n",
       {{2, 43, "method0", "Big"}, {44, 85, "method14", "Big"}, {86, 91, "method28", "Big"}}},
      {"kotlin_big_class_per_method", "kotlin", "class Big {\n" + kotlin_methods + "}\n",
       {{2, 40, "method0", "Big"}, {41, 79, "method13", "Big"}, {80, 91, "method26", "Big"}}},
      {"swift_big_class_per_method", "swift", "class Big {\n" + swift_methods + "}\n",
       {{2, 40, "method0", "Big"}, {41, 79, "method13", "Big"}, {80, 91, "method26", "Big"}}},
      {"kotlin_class_and_function", "kotlin",
       "class Greeter {\n  fun greet() = \"hi\"\n}\n\nfun main() {\n  println(1)\n}\n",
       {{1, 7, "Greeter", std::nullopt}}},
      {"swift_class_protocol_function", "swift",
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
  EXPECT_EQ(shapes(from_tree), (std::vector<Shape>{{3, 4, "f", std::nullopt},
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
  ASSERT_EQ(shapes(chunks), (std::vector<Shape>{{3, 4, "f", std::nullopt}}));
  EXPECT_EQ(code_of(chunks[0]), "def f():\n    return '\uFFFD'");
  EXPECT_EQ(shapes(chunk("x = '\xff'\n", "go", "m.py")), (std::vector<Shape>{{1, 1, std::nullopt, std::nullopt}}));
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
  EXPECT_EQ(code_of(chunks.at(0)), "def first():\n    return 1\n\ndef second():\n    return 2");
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
