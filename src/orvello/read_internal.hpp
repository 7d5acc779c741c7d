// Internals of the syntax reads: the name map over syntax symbols and the row
// reader.
// Seen only by src/orvello and its tests.
#pragma once

#include <cstdint>
#include <string>

#include "common/sqlite.hpp"
#include "symbols/symbols.hpp"
#include "orvello/read.hpp"

namespace trevik::orvello::detail {

struct SyntaxNameMapOptions {
  bool uncovered_only;
};

// Declaration name -> candidates, keys in order of first appearance.
symbols::NameMap syntax_name_map(common::Database& conn, SyntaxNameMapOptions options);

// A name declared this often is crowded: reading its rows through the name
// index takes longer than a lookup may (about a millisecond per 300 rows),
// so a lookup reads them from a copy made once per snapshot file.
inline constexpr std::int64_t CROWDED_NAME_ROWS = 256;

// The current row of a statement selecting SYNTAX_SYMBOL_COLUMNS from its
// column `first_column` on.
syntax::SyntaxSymbol row_to_syntax_symbol(const common::Statement& row, int first_column = 0);

}  // namespace trevik::orvello::detail
