/*
 * Finds where a symbol occurs: SQL picks the chunks whose mentions name it, then each chunk's blob
 * is decoded and the entries for other symbols are dropped. Roles narrow the chunks in SQL but not
 * the decoded entries, so code that needs one role tests each occurrence again. The remaining
 * functions turn rows and occurrences into model locations and settle a symbol's name and kind,
 * taking stored values first and the parsed symbol string as fallback.
 */
#include "query/occurrences.hpp"

#include <string_view>

#include "symbols/symbols.hpp"

namespace trevik::query::detail {

namespace {

// DISTINCT matters because a chunk can join through more than one mention row of the symbol, for
// instance under two roles; without it the same blob would be decoded twice and its occurrences
// reported twice.
constexpr std::string_view OCCURRENCES_BASE =
    "SELECT DISTINCT c.id, d.relative_path, c.occurrences FROM mentions m "
    "JOIN global_symbols s ON s.id = m.symbol_id JOIN chunks c ON c.id = m.chunk_id "
    "JOIN documents d ON d.id = c.document_id WHERE s.symbol = ?";
// Appended after the symbol condition, so its placeholder is parameter 2.
constexpr std::string_view ROLE_CLAUSE = " AND (m.role & ?) != 0";
constexpr std::string_view ORDER_CLAUSE = " ORDER BY d.relative_path, c.chunk_index";
// Keeps the column order integer, path, blob, which for_each_occurrence_of reads by position; here
// the integer is the document id instead of the chunk id.
constexpr std::string_view OCCURRENCES_WITH_DOC =
    "SELECT DISTINCT c.document_id, d.relative_path, c.occurrences FROM mentions m "
    "JOIN global_symbols s ON s.id = m.symbol_id JOIN chunks c ON c.id = m.chunk_id "
    "JOIN documents d ON d.id = c.document_id WHERE s.symbol = ? "
    "ORDER BY d.relative_path, c.chunk_index";
constexpr std::string_view HAS_DEFINITION =
    "SELECT 1 FROM mentions m JOIN global_symbols s ON s.id = m.symbol_id "
    "WHERE s.symbol = ? AND (m.role & ?) != 0 LIMIT 1";
constexpr std::string_view DISPLAY_AND_KIND =
    "SELECT display_name, kind FROM global_symbols WHERE symbol = ?";

// Steps a statement selecting (id, relative path, occurrences blob) to its
// end, then decodes the blobs in row order and calls emit(id, path,
// occurrence) for every occurrence of `symbol`.
template <class Emit>
void for_each_occurrence_of(common::Statement& stmt, const std::string& symbol, Emit emit) {
  struct Row {
    std::int64_t id;
    std::string path;
    std::string blob;
  };
  std::vector<Row> rows;
  while (stmt.step()) rows.push_back({stmt.column_int(0), stmt.column_text(1), stmt.column_blob(2)});
  for (const auto& row : rows) {
    for (auto& occ : plinwick::decode_occurrences(row.blob)) {
      if (occ.symbol == symbol) emit(row.id, row.path, std::move(occ));
    }
  }
}

}  // namespace

// With a role bit the result can still hold other roles: if one chunk has a definition and three
// references of the symbol, asking for DEFINITION returns all four.
std::vector<PathOccurrence> occurrences_for_symbol(common::Database& conn, const std::string& symbol,
                                                   std::optional<std::int64_t> role_bit) {
  std::string sql(OCCURRENCES_BASE);
  if (role_bit) sql += ROLE_CLAUSE;
  sql += ORDER_CLAUSE;
  auto stmt = conn.prepare(sql);
  stmt.bind(1, symbol);
  if (role_bit) stmt.bind(2, *role_bit);
  std::vector<PathOccurrence> result;
  for_each_occurrence_of(stmt, symbol,
                         [&](std::int64_t, const std::string& path, plinwick::ScipOccurrence occ) {
                           result.push_back(PathOccurrence{path, std::move(occ)});
                         });
  return result;
}

std::vector<DocumentOccurrence> occurrences_for_symbol_with_doc(common::Database& conn,
                                                                const std::string& symbol) {
  auto stmt = conn.prepare(OCCURRENCES_WITH_DOC);
  stmt.bind(1, symbol);
  std::vector<DocumentOccurrence> result;
  for_each_occurrence_of(
      stmt, symbol, [&](std::int64_t document_id, const std::string& path, plinwick::ScipOccurrence occ) {
        result.push_back(DocumentOccurrence{document_id, path, std::move(occ)});
      });
  return result;
}

bool is_local_symbol(const std::string& symbol) { return symbol.starts_with("local "); }

// Reads four adjacent columns from `first` on, in the order start line, start character, end line,
// end character; with first = 2 these are columns 2 to 5.
models::Range range_from_columns(const common::Statement& row, int first) {
  return models::Range{
      .start = models::Position{.line = row.column_int(first), .character = row.column_int(first + 1)},
      .end = models::Position{.line = row.column_int(first + 2), .character = row.column_int(first + 3)}};
}

models::Location occurrence_to_location(const std::string& path, const plinwick::ScipOccurrence& occ) {
  const auto positions = plinwick::scip_range_to_positions(occ.range);
  return models::Location{
      .path = path,
      .range = models::Range{.start = models::Position{.line = positions[0], .character = positions[1]},
                             .end = models::Position{.line = positions[2], .character = positions[3]}}};
}

std::vector<models::Location> definition_locations(common::Database& conn, const std::string& symbol) {
  std::vector<models::Location> locations;
  for (const auto& pair : occurrences_for_symbol(conn, symbol, plinwick::SymbolRoles::DEFINITION)) {
    // Needed despite the role passed to the query, since a chunk chosen for its definition brings
    // its references along.
    if (pair.occurrence.is_definition()) {
      locations.push_back(occurrence_to_location(pair.path, pair.occurrence));
    }
  }
  return locations;
}

// Answered from the mention roles alone, with no blob decoded, which makes it cheaper than testing
// definition_locations for emptiness.
bool has_definition(common::Database& conn, const std::string& symbol) {
  auto stmt = conn.prepare(HAS_DEFINITION);
  stmt.bind_all(symbol, plinwick::SymbolRoles::DEFINITION);
  return stmt.step();
}

std::pair<std::optional<std::string>, std::optional<std::int64_t>> symbol_display_and_kind(
    common::Database& conn, const std::string& symbol) {
  auto stmt = conn.prepare(DISPLAY_AND_KIND);
  stmt.bind(1, symbol);
  // A symbol with no row gives the same pair of empty values as a row whose two columns are null.
  if (!stmt.step()) return {std::nullopt, std::nullopt};
  return {stmt.column_optional_text(0), stmt.column_optional_int(1)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> display_and_kind(
    const std::string& symbol, const std::optional<std::string>& display_name,
    std::optional<std::int64_t> kind) {
  static constexpr std::string_view CONSTRUCTOR = "<constructor>";
  static constexpr std::string_view CONSTRUCTOR_DESCRIPTOR = "#`<constructor>`().";
  std::optional<std::string> label = plinwick::kind_name(kind);
  std::optional<std::string> name = display_name;
  std::optional<symbols::ParsedSymbol> parsed;
  // Parsing is skipped when both values are stored, except for constructors, whose label also
  // needs the enclosing type's name from the symbol string. If the parse yields nothing, the
  // stored values are returned as they are.
  if (!(name && label) || symbol.ends_with(CONSTRUCTOR_DESCRIPTOR)) {
    parsed = symbols::parse_symbol(symbol);
  }
  if (parsed) {
    if (!name || name->empty()) name = parsed->name;
    if (!label || label->empty()) label = std::string(symbols::to_string(parsed->kind));
    // Qualifies a bare constructor with its innermost parent: parents ending in Foo give
    // "Foo.<constructor>". A stored name that differs from the bare form is kept.
    if (*name == CONSTRUCTOR && parsed->name == CONSTRUCTOR && !parsed->parents.empty()) {
      name = parsed->parents.back() + "." + *name;
    }
  }
  return {name, label};
}

models::SymbolInfo symbol_info(common::Database& conn, const std::string& symbol) {
  auto [stored_name, stored_kind] = symbol_display_and_kind(conn, symbol);
  auto [name, kind] = display_and_kind(symbol, stored_name, stored_kind);
  return models::SymbolInfo{.symbol = symbol, .displayName = name, .kind = kind};
}

}  // namespace trevik::query::detail
