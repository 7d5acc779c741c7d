// Declaration records, the byte-range decoding of source text and the stable
// identifier of a declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "symbols/symbols.hpp"
#include "syntax/node.hpp"

namespace trevik::syntax {

using symbols::DescriptorKind;

// Byte range plus zero-based rows and byte columns, as tree-sitter reports them.
struct Span {
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::int64_t start_line = 0;
  std::int64_t start_character = 0;
  std::int64_t end_line = 0;
  std::int64_t end_character = 0;
  bool operator==(const Span&) const = default;
};

// One extracted declaration.
struct SyntaxSymbol {
  std::string symbol;  // syntax_id(file_path, file_hash, selection, kind)
  std::string file_path;
  std::string name;            // the selection bytes, decoded
  std::string qualified_name;  // enclosing prefix + own qualifier prefix + name
  DescriptorKind kind;
  std::optional<std::string> parent_symbol;
  Span declaration;
  Span selection;
  bool operator==(const SyntaxSymbol&) const = default;
};

inline constexpr std::string_view STATE_PARSED = "parsed";
inline constexpr std::string_view STATE_PARTIAL = "partial";
inline constexpr std::string_view STATE_FAILED = "failed";
inline constexpr std::string_view PARTIAL_REASON = "grammar produced error or missing nodes";

// Outcome of extracting one file.
struct ParsedSyntax {
  std::string file_path;
  std::string file_hash;  // SHA-256 hex of the raw bytes
  std::string language;
  std::string parser_identity;        // grammar_identity(language)
  std::string state;                  // "parsed", "partial" or "failed"
  std::optional<std::string> reason;  // none for "parsed"
  std::vector<SyntaxSymbol> symbols;  // emission order; empty for "failed"
  std::optional<Tree> tree;           // absent for "failed"
  bool operator==(const ParsedSyntax&) const = default;
};

// Strict UTF-8 decoding of source[start:end] (negative bounds count from the
// end, bounds are clamped). Throws common::UnicodeDecodeError.
std::string slice_text(std::string_view source, long long start, long long end);

// "syntax:" + SHA-256 of the compact JSON [file_path, file_hash, start, end, kind].
std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind);
std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      std::string_view kind);

namespace detail {

Span node_span(const Node& node);

// syntax_id for the declarations of one file: the path and hash are written
// into the JSON text once, not for every declaration.
class SyntaxIdWriter {
 public:
  SyntaxIdWriter(std::string_view file_path, std::string_view file_hash);
  std::string operator()(const Span& selection, std::string_view kind) const;
  std::string operator()(const Span& selection, DescriptorKind kind) const;

 private:
  std::string prefix_;  // `[<path>,<hash>,` as JSON
};

}  // namespace detail

}  // namespace trevik::syntax
