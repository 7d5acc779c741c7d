// Cuts one source file into headed, embedding-sized chunks: at its top-level
// definitions for the languages with definition rules (python, typescript,
// tsx, java, kotlin, swift), into overlapping line windows for every other
// language and for files without a top-level definition.
//
// A definition is a function, class-like declaration, method or
// constructor; one wrapped in "export", "export default" or "declare"
// counts with the wrapper's text. Its chunk starts at the comments directly
// above it (no blank line between; a "/** ... */" doc comment right before
// it across blank lines too) and at decorators that stand beside it, and ends with its last line when only comments or
// punctuation follow it there ("}  // unused", "}};"). The lines between
// and around definitions (imports, statements, fields, a split class's own
// lines) are cut into windows too, so every line with text lies in some
// chunk. Small neighbours are merged only across blank lines, and a merged
// chunk's text keeps them: a chunk's code always holds exactly the lines of
// its range.
//
// Sizes are estimated tokens: code points divided by 4, remainder dropped;
// no tokenizer is consulted. Every returned chunk carries a context header
// ("# file: <path>", then "# in class: <class>" for a method split out of an
// oversized class), an empty line and the code; its content_hash is the
// SHA-256 of exactly that headed text.
//
// Ownership: chunk_file only reads the tree and the pool it is given; both
// stay the caller's. A pool made inside a call (neither tree nor pool given)
// lives for that call only.
//
// Threads: no shared mutable state; calls on different threads are
// independent. A ParserPool belongs to one thread: pass a pool only on the
// thread that owns it.
//
// Errors: a failed parse propagates unchanged (syntax::SyntaxDependencyError
// when a grammar is missing or fails to load; a language with definition
// rules never falls back to windows). A node range that cuts a UTF-8
// sequence (a tree of other bytes of the same length) raises
// common::UnicodeDecodeError. There is never a partial result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/node.hpp"
#include "syntax/parser_pool.hpp"

namespace trevik::chunker {

// Size budget in estimated tokens.
inline constexpr std::int64_t MAX_TOKENS = 512;
inline constexpr std::int64_t MIN_TOKENS = 256;
inline constexpr std::int64_t OVERLAP_TOKENS = 50;
inline constexpr std::int64_t HEADER_RESERVE_TOKENS = 32;
// The budget of the code itself: a definition above it is split.
inline constexpr std::int64_t EFFECTIVE_MAX_TOKENS = MAX_TOKENS - HEADER_RESERVE_TOKENS;
// Version of the stored chunk text (header layout and digest over the headed
// text); a change to what the header pass produces takes a new value. 3:
// windows are cut at line feeds alone, so a table of format 2, whose windows
// after a form feed or a lone carriage return were numbered below their
// text, is built again. 4: a definition's first line keeps the indentation
// it has in the file (a method read "def name(self):" at column 0 above a
// body indented by eight), so a table of format 3 is built again. 5: a
// class or interface windowed whole starts with its line's words before it
// ("export interface ZodType<" read "interface ZodType<"). 6: a decorated
// method of a split class is one chunk, decorators included, where the method
// it wraps was chunked again on its own. 7: a definition's text runs to the
// end of its last line when only comments or punctuation follow it there
// ("Big() {}  // no instances", "}};"), which were in no chunk. 8: a doc
// comment ("/** ... */") set off from its definition by blank lines starts
// the definition's chunk, where it was windowed with the lines before it.
// 9: an oversized class without methods to split it at is windowed from its
// doc comment and decorators, where they were windowed apart (a one-line
// chunk of a declared class's doc comment).
inline constexpr int CONTENT_FORMAT = 9;

// One chunk of a file. Line numbers are one-based and inclusive.
struct Chunk {
  std::string file_path;  // relative to the repository root, "/" separators
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string content;                     // header lines, an empty line, the code
  std::optional<std::string> symbol_name;  // none for windows of a whole file
  std::string content_hash;                // SHA-256 hex of content
  std::string file_hash;                   // the caller's digest of the whole file
  std::string language;
  std::optional<std::string> parent_name;  // class of a method split out of it

  bool operator==(const Chunk&) const = default;
};

struct ChunkFileOptions {
  // A parse tree of exactly the bytes of `source`, made for `language`; used
  // unchanged and the file is not parsed again. Set aside, and the text
  // parsed instead, when it cannot be a tree of this text: when `source` is
  // not valid UTF-8, or when the tree's root does not span exactly its bytes
  // (the tree of a file's raw bytes handed over with its text decoded with
  // replacement).
  const syntax::Tree* tree = nullptr;
  // The caller's parser pool, used when no tree is given.
  syntax::ParserPool* pool = nullptr;
};

// The file's chunks in file order, every one headed; possibly empty.
// `source` is the file's text; bytes that are not valid UTF-8 are decoded with
// U+FFFD replacement first (as admission decodes a file), and the file is
// then parsed from that text. `file_hash` and `language` are copied into
// every chunk; `rel_path` becomes every chunk's file_path and goes into the
// header (the file is not read through it).
std::vector<Chunk> chunk_file(std::string_view rel_path, std::string_view source, std::string_view file_hash,
                              std::string_view language, const ChunkFileOptions& options = {});

// Whether chunk_file cuts files of this language at definitions (and so
// would use a parse tree); every other language is windowed without parsing.
bool has_definition_rules(std::string_view language);

}  // namespace trevik::chunker
