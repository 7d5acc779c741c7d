#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "syntax/syntax.hpp"
#include "syntax/tree_arena.hpp"

namespace trevik::syntax {
namespace {

// The S-expression of a tree, with the runtime's own allocation freed.
std::string sexp(const Tree& tree) {
  char* text = ts_node_string(ts_tree_root_node(tree.get()));
  std::string out(text);
  std::free(text);
  return out;
}

// The tree a parser made outside any arena gives, for comparison.
std::string sexp_outside_arenas(std::string_view language, std::string_view source) {
  ParserHandle parser = detail::build_parser(language, installed_grammars());
  return sexp(Tree(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                          static_cast<std::uint32_t>(source.size()))));
}

std::string go_source(int functions) {
  std::string source = "package p\n";
  for (int i = 0; i < functions; ++i) {
    source += "func f" + std::to_string(i) + "(a, b int) int { return a*b + " + std::to_string(i) + " }\n";
  }
  return source;
}

class TreeArenaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::tree_arenas_available()) GTEST_SKIP() << "a build without tree arenas";
  }
};

// One parser per language serves every parse, each into an arena of its
// own: trees made one after another, with broken input and files large
// enough to take many blocks, are the ones a parser outside arenas makes.
TEST_F(TreeArenaTest, TreesInArenasAreTheTreesOfAPlainParse) {
  struct Case {
    const char* label;
    const char* language;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"small", "python", "class A:\n    def f(self):\n        return 1\n"},
      {"error recovery", "python", "def f(:\n  x = [1, 2\nclass\n"},
      {"external scanner", "ruby", "x = <<~EOS\n  text\nEOS\ndef f; end\n"},
      {"many blocks", "go", go_source(3000)},
      {"empty", "go", ""},
  };
  ParserPool pool;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      ASSERT_LT(c.source.size(), LARGE_TREE_SOURCE_BYTES) << c.label;
      const Tree tree = pool.parse(c.language, c.source);
      EXPECT_NE(detail::arena_holding_tree(tree.get()), nullptr) << c.label;
      EXPECT_EQ(sexp(tree), sexp_outside_arenas(c.language, c.source)) << c.label;
    }
  }
  EXPECT_EQ(pool.size(), 3u);
}

// A copy of a tree shares its nodes: the arena stays while the copy does,
// even after the tree it was copied from is gone and later parses reuse
// the blocks that were given back; once the copy is gone too, the blocks
// are back.
TEST_F(TreeArenaTest, ACopyOfATreeKeepsItsArena) {
  const std::string source = go_source(2000);
  const std::string expected = sexp_outside_arenas("go", source);
  ParserPool pool;
  std::optional<Tree> copy;
  std::weak_ptr<detail::TreeArena> arena;
  {
    const Tree tree = pool.parse("go", source);
    arena = detail::arena_holding_tree(tree.get());
    copy.emplace(ts_tree_copy(tree.get()));
  }
  EXPECT_FALSE(arena.expired());
  for (int i = 0; i < 20; ++i) pool.parse("go", go_source(2000 + i));
  EXPECT_EQ(sexp(*copy), expected);
  copy.reset();
  EXPECT_TRUE(arena.expired());
}

// A tree goes with its arena, unfreed, only when the arena holds all of it:
// a copy made outside the arena (its own struct on the C heap) and a parse
// that spilled to the C heap are freed piece by piece.
TEST_F(TreeArenaTest, OnlyATreeWhollyInItsArenaGoesWithIt) {
  ParserPool pool;
  const Tree tree = pool.parse("go", go_source(100));
  const auto arena = detail::arena_holding_tree(tree.get());
  ASSERT_NE(arena, nullptr);
  EXPECT_TRUE(detail::arena_holds_whole_tree(*arena, tree.get()));
  const Tree copy(ts_tree_copy(tree.get()));
  EXPECT_EQ(detail::arena_holding_tree(copy.get()), arena);
  EXPECT_FALSE(detail::arena_holds_whole_tree(*arena, copy.get()));
  const Tree other = pool.parse("go", go_source(1));
  EXPECT_FALSE(detail::arena_holds_whole_tree(*arena, other.get()));
  arena->note_spill();
  EXPECT_FALSE(detail::arena_holds_whole_tree(*arena, tree.get()));
}

// A large source, parsed on the C heap, first has the blocks kept for reuse
// hand their pages back; trees parsed after it take those blocks again and
// come out whole.
TEST_F(TreeArenaTest, ALargeParseHandsTheRetainedBlocksBack) {
  ParserPool pool;
  pool.parse("go", go_source(3000));
  ASSERT_GT(detail::retained_arena_blocks(), 0u);
  const std::string large = go_source(12000);
  ASSERT_GE(large.size(), LARGE_TREE_SOURCE_BYTES);
  const Tree tree = pool.parse("go", large);
  EXPECT_EQ(detail::arena_holding_tree(tree.get()), nullptr);
  EXPECT_EQ(detail::retained_arena_blocks(), 0u);
  for (const int functions : {3000, 10, 2500}) {
    const std::string source = go_source(functions);
    EXPECT_EQ(sexp(pool.parse("go", source)), sexp_outside_arenas("go", source)) << functions;
  }
  EXPECT_GT(detail::retained_arena_blocks(), 0u);
}

// Trees parsed on worker threads and deleted on another, as the build hands
// them over: the blocks go back from whichever thread drops the last
// handle, and every tree reads as it was parsed.
TEST_F(TreeArenaTest, TreesMoveBetweenThreads) {
  constexpr int WORKERS = 4;
  constexpr int TREES = 40;
  std::vector<std::vector<std::optional<Tree>>> trees(WORKERS, std::vector<std::optional<Tree>>(TREES));
  std::vector<std::thread> threads;
  for (int w = 0; w < WORKERS; ++w) {
    threads.emplace_back([&, w] {
      ParserPool pool;
      for (int i = 0; i < TREES; ++i) trees[w][i] = pool.parse("go", go_source(50 + w * TREES + i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int w = 0; w < WORKERS; ++w) {
    for (int i = 0; i < TREES; ++i) {
      EXPECT_EQ(trees[w][i]->root_node().end_byte(), go_source(50 + w * TREES + i).size());
      EXPECT_FALSE(trees[w][i]->root_node().has_error());
      EXPECT_EQ(ts_node_named_child_count(trees[w][i]->root_node().raw()),
                static_cast<std::uint32_t>(1 + 50 + w * TREES + i));
      trees[w][i].reset();
    }
  }
  EXPECT_GT(detail::retained_arena_blocks(), 0u);
  EXPECT_LE(detail::retained_arena_blocks(), detail::ARENA_RETAINED_BLOCKS);
}

// Pieces of one arena: aligned, each its own, a large one on a run of
// blocks; a pointer into any of them finds the arena, others find none.
TEST_F(TreeArenaTest, PiecesAreAlignedAndFindTheirArena) {
  auto arena = detail::make_tree_arena();
  const std::vector<std::size_t> sizes = {1, 7, 16, 100, detail::ARENA_BLOCK_BYTES, 3 * detail::ARENA_BLOCK_BYTES};
  std::vector<char*> pieces;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto* piece = static_cast<char*>(arena->allocate(sizes[i]));
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(piece) % 16, 0u) << sizes[i];
    std::fill(piece, piece + sizes[i], static_cast<char>('a' + i));
    EXPECT_EQ(detail::arena_holding(piece + sizes[i] - 1), arena) << sizes[i];
    pieces.push_back(piece);
  }
  // No piece overlaps another: each still holds what was written into it.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(std::string(pieces[i], sizes[i]), std::string(sizes[i], static_cast<char>('a' + i))) << sizes[i];
  }
  EXPECT_GE(arena->reserved_bytes(), 5 * detail::ARENA_BLOCK_BYTES);
  const int on_stack = 0;
  EXPECT_EQ(detail::arena_holding(&on_stack), nullptr);
  const auto on_heap = std::make_unique<int>(0);
  EXPECT_EQ(detail::arena_holding(on_heap.get()), nullptr);
}

}  // namespace
}  // namespace trevik::syntax
