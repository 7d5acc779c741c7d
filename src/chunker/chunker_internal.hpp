// Internals of the chunker, for its own sources and tests only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "chunker/chunk.hpp"
#include "syntax/node.hpp"

namespace trevik::chunker::detail {

using NodeTypes = std::set<std::string, std::less<>>;

// Language to the node types that count as definitions in it.
inline const std::map<std::string, NodeTypes, std::less<>> DEF_NODE_TYPES = {
    {"python", {"function_definition", "class_definition", "decorated_definition"}},
    {"typescript", {"function_declaration", "class_declaration", "method_definition"}},
    {"tsx", {"function_declaration", "class_declaration", "method_definition"}},
    {"java", {"method_declaration", "class_declaration", "interface_declaration"}},
    {"kotlin", {"function_declaration", "class_declaration"}},
    {"swift", {"function_declaration", "class_declaration", "protocol_declaration"}},
};

// Class-like node types: split into their methods when oversized.
inline const NodeTypes CLASS_NODE_TYPES = {"class_definition", "class_declaration",
                                           "interface_declaration", "protocol_declaration"};

// Window size and overlap, in code points.
inline constexpr std::size_t WINDOW_CHARS = EFFECTIVE_MAX_TOKENS * 4;
inline constexpr std::size_t OVERLAP_CHARS = OVERLAP_TOKENS * 4;

// Byte offset just after `count` code points from byte `pos` (the end of the
// text when it has fewer); an invalid byte counts as one code point.
std::size_t advance_code_points(std::string_view text, std::size_t pos, std::size_t count);

// Code points / 4, of valid UTF-8 text.
std::int64_t tokens(std::string_view text);

Chunk make_chunk(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, std::int64_t start_line, std::int64_t end_line,
                 std::optional<std::string> symbol, std::optional<std::string> parent = std::nullopt);

std::string chunk_header(std::string_view rel_path, const Chunk& chunk);
std::vector<Chunk> apply_headers(const std::vector<Chunk>& chunks, std::string_view rel_path);

struct Window {
  std::string text;
  std::int64_t first_line = 0;
  std::int64_t last_line = 0;
  bool operator==(const Window&) const = default;
};

// Overlapping windows of at most WINDOW_CHARS over lines without their
// boundaries; `base_line` numbers the first line.
std::vector<Window> window_lines(const std::vector<std::string>& lines, std::int64_t base_line);

std::vector<Chunk> fixed_windows(std::string_view rel_path, std::string_view language,
                                 std::string_view file_hash, std::string_view source);

// Windows of one oversized definition, all named after it. `raw` holds the
// bytes the node's tree was made from (for its name).
std::vector<Chunk> split_oversized_def(const syntax::Node& node, std::string_view text,
                                       std::string_view raw, std::string_view rel_path,
                                       std::string_view language, std::string_view file_hash);

// Visits every descendant of `node` in pre-order (the node itself excluded),
// anonymous ones included. Loops over a tree cursor, so depth costs no stack.
template <class Visit>
void walk(const syntax::Node& node, Visit&& visit) {
  struct Cursor {
    TSTreeCursor c;
    ~Cursor() { ts_tree_cursor_delete(&c); }
  } cursor{ts_tree_cursor_new(node.raw())};
  if (!ts_tree_cursor_goto_first_child(&cursor.c)) return;
  std::size_t depth = 1;
  for (;;) {
    visit(syntax::Node(ts_tree_cursor_current_node(&cursor.c)));
    if (ts_tree_cursor_goto_first_child(&cursor.c)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor.c)) {
      if (depth == 1) return;
      ts_tree_cursor_goto_parent(&cursor.c);
      --depth;
    }
  }
}

// The name of a definition node: its "name" field, else the name of its first
// child that is a function-, method- or class-like definition. `raw` holds
// the bytes the tree was made from; the name is decoded with replacement.
std::optional<std::string> node_name(const syntax::Node& node, std::string_view raw);

// One-based inclusive last line of a node (an end at column 0 belongs to the
// line before).
std::int64_t end_line(const syntax::Node& node);

// One chunk per method of an oversized class, tagged with the class name;
// a class without methods is windowed or kept whole. Raises
// common::ValueError for a language without definition rules.
std::vector<Chunk> split_class(const syntax::Node& node, std::string_view raw,
                               std::string_view rel_path, std::string_view language,
                               std::string_view file_hash);

// A chunk below MIN_TOKENS absorbs its successor when they do not share a
// line, have the same parent and add up to at most EFFECTIVE_MAX_TOKENS.
std::vector<Chunk> merge_small(const std::vector<Chunk>& chunks);

// The suffix of a path's last component (".py"), or none.
std::optional<std::string_view> suffix_of(std::string_view path);

// Whether the path equals a prefix or lies strictly below it as a directory.
bool force_included(std::string_view rel_path, const std::vector<std::string>& include_prefixes);

}  // namespace trevik::chunker::detail
