// Syntax declarations as navigation records: every location and outline
// entry made here carries source "tree-sitter" and positionEncoding "utf-8".
#pragma once

#include "interfaces/models.hpp"
#include "syntax/syntax.hpp"

namespace trevik::query::detail {

inline constexpr const char* SYNTAX_SOURCE = "tree-sitter";
inline constexpr const char* SYNTAX_POSITION_ENCODING = "utf-8";

models::Range span_to_range(const syntax::Span& span);

struct SyntaxLocationOptions {
  // The whole declaration instead of its identifier.
  bool use_declaration = false;
};

models::Location syntax_location(const syntax::SyntaxSymbol& sym, SyntaxLocationOptions options = {});

models::DocumentSymbolEntry syntax_symbol_to_entry(const syntax::SyntaxSymbol& sym);

}  // namespace trevik::query::detail
