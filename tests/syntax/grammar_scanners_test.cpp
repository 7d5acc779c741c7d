// The grammars whose external scanners keep state between tokens: Swift's raw
// strings (the scanner's state holds the open string's count of "#"), SQL's
// dollar-quoted strings (it holds the open tag) and Ruby's heredocs (it holds
// the open heredocs' end words). These scanners are built from patched copies; the sanitizer build checks
// these parses for reads past the Swift state and for SQL tags that are never freed, and the heap check below
// catches the SQL leak in any build.
#include <gtest/gtest.h>
#include <malloc.h>

#include "syntax/syntax.hpp"

namespace trevik::syntax {
namespace {

// AddressSanitizer's allocator, when the program runs with it, keeps its own
// figures; glibc's then do not move.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Bytes of heap in use.
std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return ::mallinfo2().uordblks;
}

std::vector<std::string> types_of_kind(const Node& node, std::string_view suffix) {
  std::vector<std::string> found;
  if (node.type().ends_with(suffix)) found.emplace_back(node.type());
  for (const Node& child : node.children()) {
    auto more = types_of_kind(child, suffix);
    found.insert(found.end(), more.begin(), more.end());
  }
  return found;
}

TEST(GrammarScanners, SwiftRawStringsParseWithTheirHashCounts) {
  ParserPool pool;
  const std::string source =
      "let a = #\"x \"q\" y\"#\n"
      "let b = ##\"a\"#b\"##\n"
      "let c = #\"v \\#(a) w \\(not) \"#\n"
      "func f() -> String { return ###\"\"###\n}\n";
  // Parse repeatedly with one parser, so a scanner state that outlives its
  // allocation would be reused.
  for (int round = 0; round < 3; ++round) {
    const Tree tree = pool.parse("swift", source);
    const Node root = tree.root_node();
    EXPECT_FALSE(root.has_error());
    EXPECT_EQ(types_of_kind(root, "raw_string_literal").size(), 4u);
    EXPECT_EQ(types_of_kind(root, "raw_str_interpolation").size(), 1u);
  }
}

TEST(GrammarScanners, SqlDollarQuotedStringsLeaveNoTagBehind) {
  ParserPool pool;
  // Long tags make each leaked copy large enough to see in the heap figures.
  const std::string tag = "$" + std::string(400, 't') + "$";
  std::string source;
  for (int i = 0; i < 200; ++i) {
    source += "CREATE FUNCTION f" + std::to_string(i) + "() RETURNS int AS " + tag + " SELECT 1 " + tag +
              " LANGUAGE sql;\nSELECT $x$ a $x$;\n";
  }
  const auto parse = [&] {
    const Tree tree = pool.parse("sql", source);
    EXPECT_FALSE(tree.root_node().has_error());
    EXPECT_EQ(types_of_kind(tree.root_node(), "dollar_quote").size(), 400u);
  };
  parse();
  const std::size_t before = heap_in_use();
  for (int round = 0; round < 10; ++round) parse();
  const std::size_t after = heap_in_use();
  // Ten parses of 200 such strings would keep 800 KB or more of tags.
  EXPECT_LT(after, before + 200 * 1024) << "heap in use grew from " << before << " to " << after;
}

TEST(GrammarScanners, RubyHeredocsWithLongEndWordsParse) {
  ParserPool pool;
  // The scanner's saved state holds each open heredoc's end word behind a
  // one-byte length: a word of 256 bytes or more used to come back shorter
  // and abort the process on an assertion (or, without assertions, read past
  // the state).
  for (const std::size_t length : {std::size_t{255}, std::size_t{256}, std::size_t{300}, std::size_t{1000}}) {
    const std::string word(length, 'A');
    const std::string source = "x = <<~" + word + "\n  body #{1}\n" + word + "\ny = 1\ndef after; end\n";
    for (int round = 0; round < 2; ++round) {
      const ParsedSyntax parsed = extract_file("long.rb", source, "ruby", pool);
      EXPECT_NE(parsed.state, STATE_FAILED) << length;
      ASSERT_TRUE(parsed.tree.has_value());
      EXPECT_EQ(parsed.tree->root_node().end_byte(), source.size());
      if (length == 255) {
        EXPECT_EQ(parsed.state, STATE_PARSED);
        EXPECT_EQ(types_of_kind(parsed.tree->root_node(), "heredoc_body").size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace trevik::syntax
