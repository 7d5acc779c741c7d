// Internals of the chunker, for its own sources and tests only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "chunker/chunk.hpp"
#include "syntax/node.hpp"

namespace trevik::chunker::detail {

using NodeTypes = std::set<std::string, std::less<>>;

// Language to the node types that count as definitions in it. Constructors
// are definitions like methods; every class-like declaration of a language
// is one.
inline const std::map<std::string, NodeTypes, std::less<>> DEF_NODE_TYPES = {
    {"python", {"function_definition", "class_definition", "decorated_definition"}},
    {"typescript",
     {"function_declaration", "generator_function_declaration", "class_declaration",
      "abstract_class_declaration", "interface_declaration", "method_definition"}},
    {"tsx",
     {"function_declaration", "generator_function_declaration", "class_declaration",
      "abstract_class_declaration", "interface_declaration", "method_definition"}},
    {"java",
     {"method_declaration", "constructor_declaration", "compact_constructor_declaration", "class_declaration",
      "interface_declaration", "enum_declaration", "record_declaration"}},
    {"kotlin", {"function_declaration", "secondary_constructor", "class_declaration", "object_declaration"}},
    {"swift", {"function_declaration", "init_declaration", "class_declaration", "protocol_declaration"}},
};

// Class-like node types: split into their methods when oversized.
inline const NodeTypes CLASS_NODE_TYPES = {
    "class_definition",     "class_declaration", "abstract_class_declaration", "interface_declaration",
    "protocol_declaration", "enum_declaration",  "record_declaration",         "object_declaration"};

// Top-level statements that wrap one declaration ("export function f",
// "export default class C", "declare class C"): the declaration inside is
// chunked as a definition, with the wrapper's text.
inline const NodeTypes WRAPPER_NODE_TYPES = {"export_statement", "ambient_declaration"};

// Window size and overlap, in code points.
inline constexpr std::size_t WINDOW_CHARS = EFFECTIVE_MAX_TOKENS * 4;
inline constexpr std::size_t OVERLAP_CHARS = OVERLAP_TOKENS * 4;

// Byte offset just after `count` code points from byte `pos` (the end of the
// text when it has fewer); an invalid byte counts as one code point.
std::size_t advance_code_points(std::string_view text, std::size_t pos, std::size_t count);

// Code points / 4, of valid UTF-8 text.
std::int64_t tokens(std::string_view text);

// A chunk with the SHA-256 of its content.
Chunk make_chunk(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, std::int64_t start_line, std::int64_t end_line,
                 std::optional<std::string> symbol, std::optional<std::string> parent = std::nullopt);
// The same without the digest, for a piece that is merged or headed before
// it is a chunk: only apply_headers digests, once, the text that is kept.
Chunk make_piece(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, std::int64_t start_line, std::int64_t end_line,
                 std::optional<std::string> symbol, std::optional<std::string> parent = std::nullopt);

std::string chunk_header(std::string_view rel_path, const Chunk& chunk);
std::vector<Chunk> apply_headers(const std::vector<Chunk>& chunks, std::string_view rel_path);
// The same, moving every chunk's fields out of `chunks` instead of copying.
std::vector<Chunk> apply_headers(std::vector<Chunk>&& chunks, std::string_view rel_path);

struct Window {
  std::string text;
  std::int64_t first_line = 0;
  std::int64_t last_line = 0;
  bool operator==(const Window&) const = default;
};

// Overlapping windows of at most WINDOW_CHARS over lines without their
// boundaries; `base_line` numbers the first line.
std::vector<Window> window_lines(const std::vector<std::string_view>& lines, std::int64_t base_line);

// The windows of a whole file, as pieces (see make_piece).
std::vector<Chunk> fixed_windows(std::string_view rel_path, std::string_view language,
                                 std::string_view file_hash, std::string_view source);

// A file's lines as tree-sitter numbers them: cut at every "\n" only (a
// final line feed ends the last line and opens none), each without its line
// feed and a "\r" before it.
class FileRows {
 public:
  explicit FileRows(std::string_view text);
  std::int64_t count() const { return static_cast<std::int64_t>(starts_.size()); }
  // One-based line `line`, 1 <= line <= count().
  std::string_view row(std::int64_t line) const;
  // Whether the line holds nothing but white space.
  bool blank(std::int64_t line) const;
  // Whether every line strictly after `after` and before `before` is blank
  // (true when there is none).
  bool blank_between(std::int64_t after, std::int64_t before) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
  std::vector<std::int64_t> nonblank_upto_;  // [k]: lines 1..k that are not blank
};

// Windows of one oversized definition whose text starts on `first_line`,
// all named `symbol`.
std::vector<Chunk> split_oversized_def(std::string_view text, std::int64_t first_line,
                                       const std::optional<std::string>& symbol, std::string_view rel_path,
                                       std::string_view language, std::string_view file_hash);

// Window chunks over the lines first..last that no range of `covered` holds
// (one-based, inclusive), appended to `out`: every run of such lines, blank
// lines at its ends dropped, is cut by window_lines and tagged with `symbol`
// and `parent`. So no line of the span with text is left outside a chunk.
void cover_gaps(std::vector<Chunk>& out, const FileRows& rows, std::int64_t first, std::int64_t last,
                std::vector<std::pair<std::int64_t, std::int64_t>> covered,
                const std::optional<std::string>& symbol, const std::optional<std::string>& parent,
                std::string_view rel_path, std::string_view language, std::string_view file_hash);

// The first node of a definition's text: the definition itself, or the
// earliest of the comments directly above it (a comment that starts its own
// line, with no blank line down to the definition) and, where the grammar
// puts them beside it rather than inside, its decorators. A doc comment
// ("/** ... */") right before the definition is its own across blank lines
// too, as the doc tools of Java, TypeScript and Kotlin read it (a class's
// Javadoc is often set off from the class by a blank line); the comments
// directly above that doc comment come with it. `raw` holds the bytes the
// tree was made from.
syntax::Node leading_node(const syntax::Node& node, std::string_view raw);
// The same for siblings[index], given its parent and every child of the
// parent in order.
syntax::Node leading_node(const syntax::Node& parent, const std::vector<syntax::Node>& siblings,
                          std::size_t index, std::string_view raw);

// Visits every descendant of `node` in pre-order (the node itself excluded),
// anonymous ones included. Each level's children are taken in one pass
// (syntax::Node::children_into) into a list of that level, kept on the heap,
// so depth costs no stack; a tree cursor's steps cost several times that.
template <class Visit>
void walk(const syntax::Node& node, Visit&& visit) {
  struct Level {
    std::vector<syntax::Node> children;
    std::size_t next = 0;
  };
  std::vector<Level> levels(1);
  node.children_into(levels[0].children);
  std::size_t depth = 0;
  for (;;) {
    Level& level = levels[depth];
    if (level.next == level.children.size()) {
      if (depth == 0) return;
      --depth;
      continue;
    }
    const syntax::Node child = level.children[level.next++];
    visit(child);
    if (child.child_count() == 0) continue;
    if (++depth == levels.size()) levels.emplace_back();
    levels[depth].next = 0;
    child.children_into(levels[depth].children);
  }
}

// Whether each symbol of a grammar has one of the given type names, indexed
// by symbol (1: it has), so a node is classified without comparing text.
std::vector<std::uint8_t> symbol_table(const TSLanguage* language, const NodeTypes& types);

// The descendants of `node` whose symbol is marked in `wanted` (as
// symbol_table() marks them), in the order walk() visits them.
std::vector<syntax::Node> descendants_of(const syntax::Node& node, const std::vector<std::uint8_t>& wanted);

// The name of a definition node: its "name" field, else the name of its first
// child that is a function-, method- or class-like definition. `raw` holds
// the bytes the tree was made from; the name is decoded with replacement.
std::optional<std::string> node_name(const syntax::Node& node, std::string_view raw);

// One-based inclusive last line of a node (an end at column 0 belongs to the
// line before).
std::int64_t end_line(const syntax::Node& node);

// One chunk per method of an oversized class, tagged with the class name,
// each method's text starting at its leading_node; a class without methods
// is windowed or kept whole. Then every line of the class's span
// first..last (its decorators, doc comment and export keyword included)
// that no method holds, its own line, fields and closing brace among them,
// is covered by windows named and tagged with the class. Chunks come in
// line order. `raw` is valid UTF-8. Raises common::ValueError for a language
// without definition rules.
std::vector<Chunk> split_class(const syntax::Node& node, std::string_view raw, const FileRows& rows,
                               std::int64_t first, std::int64_t last, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash);

// A chunk absorbs its successor when it is below MIN_TOKENS or the
// successor is scrap (text without a word: closing braces, ";"), the
// successor starts on a later line with nothing but blank lines between
// them, they have the same parent, and the joined text estimates at most
// EFFECTIVE_MAX_TOKENS. The joined text keeps those blank lines, so a merged
// chunk's line range is exactly the lines its text holds. The merged chunk
// keeps the earlier one's symbol, or takes the later one's when it has none
// and the later is not scrap. A merged chunk is a piece (see make_piece).
std::vector<Chunk> merge_small(const std::vector<Chunk>& chunks, const FileRows& rows);
// The same, moving the chunks out of `chunks` instead of copying them.
std::vector<Chunk> merge_small(std::vector<Chunk>&& chunks, const FileRows& rows);

// The suffix of a path's last component (".py"), or none.
std::optional<std::string_view> suffix_of(std::string_view path);

// Byte offset where the leading comment of a file's head ends: the first
// text that is neither white space nor a comment in the language's syntax
// ("#" for python, ruby, bash and php; "//" and "/* */" for the others;
// "--" for sql; ruby's "=begin" blocks; a "#!" first line and php's opening
// "<?php" tag count as comment). The head's size when it holds nothing
// else; an empty language allows every comment syntax.
std::size_t leading_comment_end(std::string_view head, std::string_view language);

// Whether the path equals a prefix or lies strictly below it as a directory.
bool force_included(std::string_view rel_path, const std::vector<std::string>& include_prefixes);

}  // namespace trevik::chunker::detail
