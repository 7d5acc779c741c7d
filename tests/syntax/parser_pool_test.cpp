#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/digest.hpp"
#include "common/text.hpp"

#include "syntax/runtime_children.h"
#include "syntax/syntax.hpp"
#include "fake_provider.hpp"
#include "support/errors.hpp"
#include "support/runaway_parse.hpp"

#include TREVIK_TS_PARSER_H

namespace trevik::syntax {
namespace {

TEST(ParserPool, BuildsOneParserPerLanguageOnFirstUse) {
  FakeProvider provider = FakeProvider::installed();
  ParserPool pool(provider);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(provider.factory_calls, 0);  // creating the pool loads nothing

  const Tree first = pool.parse("python", "x = 1\n");
  EXPECT_EQ(provider.factory_calls, 1);
  const Tree second = pool.parse("python", "def f(): pass\n");
  EXPECT_EQ(provider.factory_calls, 1);  // the second parse loads nothing
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(second.root_node().type(), "module");

  pool.parse("typescript", "let a: number = 1;");
  pool.parse("tsx", "const e = <div/>;");
  EXPECT_EQ(provider.factory_calls, 3);  // two factories of one package
  EXPECT_TRUE(pool.has_parser("typescript"));
  EXPECT_TRUE(pool.has_parser("tsx"));
  EXPECT_FALSE(pool.has_parser("javascript"));
}

TEST(ParserPool, UnknownLanguageLeavesThePoolUnchanged) {
  ParserPool pool;
  try {
    pool.parse("cobol", "x");
    FAIL();
  } catch (const SyntaxDependencyError&) {
    FAIL() << "expected the value error";
  } catch (const common::ValueError& error) {
    EXPECT_EQ(error.cause(), nullptr);
  }
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.parse("go", "package main\n").root_node().type(), "source_file");
}

TEST(ParserPool, MissingGrammarIsNotCachedAndIsPickedUpOnceInstalled) {
  FakeProvider provider = FakeProvider::installed();
  provider.versions.erase("tree-sitter-ruby");
  ParserPool pool(provider);
  try {
    pool.parse("ruby", "def a; end");
    FAIL();
  } catch (const SyntaxDependencyError& error) {
    EXPECT_STREQ(error.what(), "grammar distribution 'tree-sitter-ruby' (language 'ruby') is not installed");
    EXPECT_TRUE(test_support::cause_is<PackageNotFoundError>(error));
  }
  EXPECT_FALSE(pool.has_parser("ruby"));
  provider.versions["tree-sitter-ruby"] = "9.9.9";  // installed meanwhile
  EXPECT_EQ(pool.parse("ruby", "def a; end").root_node().type(), "program");
  EXPECT_TRUE(pool.has_parser("ruby"));
}

TEST(ParserPool, MissingRuntimeIsReportedBeforeAMissingGrammar) {
  FakeProvider provider;  // no packages at all
  provider.runtime_loads = false;
  ParserPool pool(provider);
  try {
    pool.parse("php", "<?php echo 1;");
    FAIL();
  } catch (const SyntaxDependencyError& error) {
    EXPECT_STREQ(error.what(), "tree-sitter runtime is not installed (required for language 'php')");
    EXPECT_TRUE(test_support::cause_is<ModuleLoadError>(error));
  }
  EXPECT_EQ(pool.size(), 0u);
}

// A grammar struct copied from a real one, with another ABI version.
struct FakeGrammar {
  TSLanguage language;
  explicit FakeGrammar(std::uint32_t abi)
      : language(*installed_grammars().call_factory("tree_sitter_php", "language_php")) {
    language.abi_version = abi;
  }
};

TEST(ParserPool, GrammarLoadFailuresNameTheSelectionAndKeepTheCause) {
  static const FakeGrammar too_new(TREE_SITTER_LANGUAGE_VERSION + 1);
  static const FakeGrammar too_old(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION - 1);
  const std::string prefix =
      "grammar tree-sitter-php==1.2.3 for language 'php' failed to load via "
      "tree_sitter_php.language_php(): ";
  struct Case {
    std::function<const TSLanguage*()> factory;
    std::string error_text;
    std::function<bool(const SyntaxDependencyError&)> cause_ok;
  };
  const std::vector<Case> cases = {
      {[]() -> const TSLanguage* { throw ModuleLoadError("No module named 'tree_sitter_php'"); },
       "No module named 'tree_sitter_php'", test_support::cause_is<ModuleLoadError>},
      {[]() -> const TSLanguage* { return nullptr; }, "the factory returned no grammar",
       test_support::cause_is<GrammarTypeError>},
      {[] { return &too_new.language; },
       "Incompatible Language version " + std::to_string(TREE_SITTER_LANGUAGE_VERSION + 1) +
           ". Must be between 13 and 15",
       test_support::cause_is<common::ValueError>},
      {[] { return &too_old.language; },
       "Incompatible Language version " + std::to_string(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION - 1) +
           ". Must be between 13 and 15",
       test_support::cause_is<common::ValueError>},
  };
  for (const auto& c : cases) {
    FakeProvider provider = FakeProvider::installed();
    provider.versions["tree-sitter-php"] = "1.2.3";
    provider.factories["tree_sitter_php.language_php"] = c.factory;
    ParserPool pool(provider);
    try {
      pool.parse("php", "<?php echo 1;");
      FAIL() << c.error_text;
    } catch (const SyntaxDependencyError& error) {
      EXPECT_EQ(std::string(error.what()), prefix + c.error_text);
      EXPECT_TRUE(c.cause_ok(error)) << c.error_text;
    }
    EXPECT_EQ(pool.size(), 0u);
  }
}

TEST(ParserPool, FactoryMissingFromTheModuleIsNotTranslated) {
  FakeProvider provider = FakeProvider::installed();
  provider.factories["tree_sitter_python.language"] = []() -> const TSLanguage* {
    throw FactoryNotFoundError("module 'tree_sitter_python' has no attribute 'language'");
  };
  ParserPool pool(provider);
  EXPECT_THROW(pool.parse("python", "x"), FactoryNotFoundError);
  try {
    pool.parse("python", "x");
  } catch (const SyntaxDependencyError&) {
    FAIL() << "must pass through unchanged";
  } catch (const FactoryNotFoundError&) {
  }
  // The real provider reports a factory name its module lacks the same way.
  EXPECT_THROW(installed_grammars().call_factory("tree_sitter_python", "language_tsx"), FactoryNotFoundError);
  EXPECT_THROW(installed_grammars().call_factory("tree_sitter_cobol", "language"), ModuleLoadError);
}

TEST(ParserPool, OffsetsCountBytesOfTheSource) {
  ParserPool pool;
  const std::string source = "s = \"h\xC3\xA9llo \xE2\x82\xAC\"\n";  // é and € in a string
  const Tree tree = pool.parse("python", source);
  const Node root = tree.root_node();
  EXPECT_EQ(root.end_byte(), source.size());
  EXPECT_GT(root.end_byte(), common::count_code_points(source));
  const Node string = root.child(0).child(0).child_by_field_name("right");
  EXPECT_EQ(string.type(), "string");
  EXPECT_EQ(string.end_point().column, 16u);  // bytes, not characters (13)
}

TEST(ParserPool, ARunawayParseIsGivenUpAtItsBudgetAndThePoolParsesOn) {
  const std::string& source = test_support::RUNAWAY_TSX_SOURCE;
  ParserPool pool(installed_grammars(), std::chrono::milliseconds(200));
  // 200 ms plus 5 s per MiB of 206 bytes (under 1 ms), times the build's factor.
  const std::string gave_up = "parse of 206 bytes gave up after " +
                              std::to_string(200 * parse_cpu_budget_factor()) + " ms of CPU time";
  EXPECT_EQ(
      test_support::raised_message<ParseBudgetError>([&] { pool.parse("tsx", source); }, "ParseBudgetError"),
      gave_up);
  // The parser starts afresh on the next source instead of resuming.
  const std::string next = "const e = <div/>;\n";
  const Tree tree = pool.parse("tsx", next);
  EXPECT_FALSE(tree.root_node().has_error());
  EXPECT_EQ(tree.root_node().end_byte(), next.size());
  // Extraction records the file as failed, with the reason, like bytes that
  // are not UTF-8.
  const ParsedSyntax parsed = extract_file("ui/app.tsx", source, "tsx", pool);
  EXPECT_EQ(parsed.state, STATE_FAILED);
  EXPECT_EQ(parsed.reason, gave_up);
  EXPECT_TRUE(parsed.symbols.empty());
  EXPECT_FALSE(parsed.tree.has_value());
  EXPECT_EQ(parsed.file_hash, common::sha256_hex(source));
}

// Resident memory of this process, from /proc/self/statm.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// On a thread of its own (so in a heap of its own), a large tree is freed
// below an allocation made after it, which keeps the heap from shrinking by
// itself: only the release gives its pages back. A small tree is left alone.
TEST(ParserPool, ReleaseReturnsTheMemoryOfALargeTreeOnly) {
  EXPECT_FALSE(release_tree_memory(LARGE_TREE_SOURCE_BYTES - 1));
  std::string source = "package p\n";
  for (int i = 0; source.size() < LARGE_TREE_SOURCE_BYTES; ++i) {
    source += "func f" + std::to_string(i) + "(a, b int) int { return a*b + " + std::to_string(i) + " }\n";
  }
  bool released = false;
  std::size_t before = 0, after = 0;
  std::thread([&] {
    ParserPool pool;
    std::optional<Tree> tree = pool.parse("go", source);
    ASSERT_FALSE(tree->root_node().has_error());
    const auto pin = std::make_unique<char[]>(64);
    tree.reset();
    before = resident_bytes();
    released = release_tree_memory(source.size());
    after = resident_bytes();
  }).join();
  if (!released) GTEST_SKIP() << "a build whose allocator the release does not reach";
  // The tree took about 40 bytes per byte of source; most of it goes back.
  EXPECT_GE(before, after + 8 * source.size()) << "before " << before << ", after " << after;
}

TEST(ParserPool, BudgetScalesWithTheSourceSize) {
  using std::chrono::milliseconds;
  const int factor = parse_cpu_budget_factor();
  struct Case {
    std::size_t bytes;
    long long budget_ms;  // before the build's factor
  };
  const Case cases[] = {
      {0, 5000}, {1000, 5004}, {1 << 20, 10000}, {(1 << 20) * 3 / 2, 12500}, {20 << 20, 105000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(parse_cpu_budget_for(c.bytes), milliseconds(c.budget_ms * factor));
  }
  EXPECT_EQ(parse_cpu_budget_for(1 << 20, milliseconds(200), milliseconds(0)), milliseconds(200 * factor));
}

// The parse runs on a copy of each grammar whose table holds every state as
// a row, when that fits DIRECT_TABLE_MAX_BYTES: each state and symbol must
// give the value the grammar's own table gives, or the parse would differ.
TEST(ParserPool, ParsesWithATableThatAnswersAsTheGrammarsOwn) {
  ParserPool pool;
  std::size_t direct_tables = 0;
  for (const auto& row : FACTORIES) {
    SCOPED_TRACE(std::string(row.language));
    const TSLanguage* grammar =
        installed_grammars().call_factory(row.selection.module_name, row.selection.factory_name);
    const Tree tree = pool.parse(row.language, "");
    const TSLanguage* parsing = ts_tree_language(tree.get());
    const std::size_t bytes = std::size_t{grammar->state_count} * grammar->symbol_count * sizeof(std::uint16_t);
    if (bytes > DIRECT_TABLE_MAX_BYTES) {
      EXPECT_EQ(parsing, grammar);
      continue;
    }
    ASSERT_NE(parsing, grammar);
    ++direct_tables;
    EXPECT_EQ(parsing->large_state_count, grammar->state_count);
    EXPECT_EQ(parsing->symbol_names, grammar->symbol_names);
    EXPECT_EQ(parsing->lex_fn, grammar->lex_fn);
    std::size_t differing = 0;
    for (TSStateId state = 0; state < grammar->state_count; ++state) {
      for (TSSymbol symbol = 0; symbol < grammar->symbol_count; ++symbol) {
        if (trevik_ts_language_table_value(parsing, state, symbol) !=
            trevik_ts_language_table_value(grammar, state, symbol))
          ++differing;
      }
    }
    EXPECT_EQ(differing, 0u);
  }
  EXPECT_GE(direct_tables, 5u);  // go, c, java, python, javascript and others of moderate size
}

}  // namespace
}  // namespace trevik::syntax

namespace trevik::syntax {
namespace {

using namespace std::string_literals;

// Every node of a tree, in document order: its symbol, span and whether the
// parser inserted it.
std::vector<std::string> tree_rows(const TSTree* tree) {
  std::vector<std::string> rows;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  for (bool more = true; more;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const TSPoint start = ts_node_start_point(node), end = ts_node_end_point(node);
    rows.push_back(std::string(ts_node_type(node)) + " " + std::to_string(ts_node_start_byte(node)) + "-" +
                   std::to_string(ts_node_end_byte(node)) + " " + std::to_string(start.row) + ":" +
                   std::to_string(start.column) + "-" + std::to_string(end.row) + ":" +
                   std::to_string(end.column) + (ts_node_is_missing(node) ? " missing" : ""));
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return rows;
}

// The pool's parsers take the lexer's common steps their own way: a tree
// must come out as a parser made by the runtime alone makes it, around the
// characters those steps leave to the runtime (a line end, a byte order
// mark, characters of several bytes, a NUL, bytes that are no UTF-8) and
// with the external scanners that step the same lexer.
TEST(ParserPool, ParsesAsTheRuntimesOwnParser) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    std::string_view language;
    std::string source;
  } cases[] = {
      {"python", bom + "def f(a):\r\n\treturn 'h\xC3\xA9' # \xE2\x82\xAC\r\n\x7F\n"},
      {"python", "s = \"\xFF\xFE\" \0 x\n"s + "class C:\n  def g(self): pass"},
      {"java", "/** caf\xC3\xA9 */\nclass \xC3\x87" "a$_9 {\n  int x = '\xE4\xB8\xAD';\n}\n/* open"},
      {"javascript", "const s = `a${b}\xF0\x9F\x98\x80`; // x\r\nfunction f() { return /[\xC3\xA9]/ }"},
      {"ruby", "class A\n  def b\n    <<~T\n      h\xC3\xA9\n    T\n  end\nend\n"},
      {"php", "<html>\xC3\xA9<?php\nfunction f() { return \"\xC3\xA9$x\"; }\n?>\ntail"},
      {"rust", "fn gr\xC3\xB6\xC3\x9F" "e() -> char { 'x' } // \xE2\x82\xAC\r\n"},
      {"c", "int main(void) {\r\n  return '\\0'; /* \xC3\xA9 */\n}"},
      {"go", ""},
  };
  ParserPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.source);
    const Tree tree = pool.parse(c.language, c.source);
    TSParser* own = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(own, ts_tree_language(tree.get())));
    TSTree* expected =
        ts_parser_parse_string(own, nullptr, c.source.data(), static_cast<std::uint32_t>(c.source.size()));
    EXPECT_EQ(tree_rows(tree.get()), tree_rows(expected));
    ts_tree_delete(expected);
    ts_parser_delete(own);
  }
}

// A grammar's lexer tests identifier characters against classes that hold
// ASCII and non-ASCII letters: a name mixing both is one identifier.
TEST(ParserPool, IdentifiersMixingAsciiAndOtherLettersAreOneName) {
  const struct {
    std::string_view language;
    std::string_view source;
    std::string_view name;
  } cases[] = {
      {"java", "class \xC3\x87" "a$_9z { }", "\xC3\x87" "a$_9z"},
      {"python", "def na\xC3\xAFve_2Z(): pass\n", "na\xC3\xAFve_2Z"},
      {"javascript", "function $\xC3\xBCn_Z9() {}", "$\xC3\xBCn_Z9"},
      {"typescript", "interface \xCE\xA9mega_1 {}", "\xCE\xA9mega_1"},
      {"rust", "fn gr\xC3\xB6\xC3\x9F" "e_1() {}", "gr\xC3\xB6\xC3\x9F" "e_1"},
      {"go", "package p\nfunc \xC3\x84rger9z() {}\n", "\xC3\x84rger9z"},
      {"php", "<?php function \xC3\xB1" "ame_7() {}", "\xC3\xB1" "ame_7"},
      {"c", "int _zQ9(void) { return 0; }", "_zQ9"},
  };
  ParserPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language));
    const ParsedSyntax parsed = extract_file("f", c.source, c.language, pool);
    EXPECT_EQ(parsed.state, STATE_PARSED);
    ASSERT_FALSE(parsed.symbols.empty());
    EXPECT_EQ(parsed.symbols.back().name, c.name);  // after Go's package
  }
}

}  // namespace
}  // namespace trevik::syntax
