/*
 * Turns parsed declarations into the location and outline records that queries return. Both
 * builders send their spans through one field-by-field range copy, so line and column numbers
 * reach the caller exactly as the syntax symbol holds them.
 */
#include "query/syntax_records.hpp"

#include <string>

#include "symbols/symbols.hpp"

namespace trevik::query::detail {

models::Range span_to_range(const syntax::Span& span) {
  return models::Range{.start = models::Position{.line = span.start_line, .character = span.start_character},
                       .end = models::Position{.line = span.end_line, .character = span.end_character}};
}

models::Location syntax_location(const syntax::SyntaxSymbol& sym, SyntaxLocationOptions options) {
  // Both arms are fields of `sym`, so the reference binds to the chosen one without copying it.
  const syntax::Span& span = options.use_declaration ? sym.declaration : sym.selection;
  return models::Location{.path = sym.file_path,
                          .range = span_to_range(span),
                          .source = SYNTAX_SOURCE,
                          .positionEncoding = SYNTAX_POSITION_ENCODING};
}

// `range` spans the whole declaration and `selectionRange` its identifier, the pair an outline
// view needs to fold an entry and to place the cursor.
models::DocumentSymbolEntry syntax_symbol_to_entry(const syntax::SyntaxSymbol& sym) {
  return models::DocumentSymbolEntry{.symbol = sym.symbol,
                                     .displayName = sym.name,
                                     .kind = std::string(symbols::to_string(sym.kind)),
                                     .range = span_to_range(sym.declaration),
                                     .source = SYNTAX_SOURCE,
                                     .selectionRange = span_to_range(sym.selection),
                                     .positionEncoding = SYNTAX_POSITION_ENCODING,
                                     .qualifiedName = sym.qualified_name,
                                     .parentSymbol = sym.parent_symbol};
}

}  // namespace trevik::query::detail
