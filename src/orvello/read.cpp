#include "orvello/read.hpp"
#include "orvello/read_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace trevik::orvello {

namespace detail {

syntax::SyntaxSymbol row_to_syntax_symbol(const common::Statement& row) {
  auto span = [&](int first) {
    return syntax::Span{row.column_int(first),     row.column_int(first + 1), row.column_int(first + 2),
                        row.column_int(first + 3), row.column_int(first + 4), row.column_int(first + 5)};
  };
  return syntax::SyntaxSymbol{
      .symbol = row.column_text(0),
      .file_path = row.column_text(1),
      .name = row.column_text(2),
      .qualified_name = row.column_text(3),
      .kind = symbols::descriptor_kind_from_string(row.column_text(4)),
      .parent_symbol = row.column_optional_text(5),
      .declaration = span(6),
      .selection = span(12),
  };
}

symbols::NameMap syntax_name_map(common::Database& conn, SyntaxNameMapOptions options) {
  symbols::NameMap map;
  if (!options.uncovered_only) {
    auto stmt = conn.prepare("SELECT symbol, name, qualified_name, kind FROM syntax_symbols");
    while (stmt.step()) {
      map.add(stmt.column_text(1), symbols::Candidate{
          .symbol = stmt.column_text(0),
          .dotted_path = stmt.column_text(2),
          .kind = symbols::descriptor_kind_from_string(stmt.column_text(3)),
      });
    }
    return map;
  }
  // The uncovered files are usually few: reading syntax_files first and their
  // declarations through the syntax_symbols_file index avoids a lookup per
  // declaration of the whole table. The rows are then put back in table
  // (rowid) order, the order of a plain scan of syntax_symbols, so that keys
  // and candidates keep the order they always had.
  auto stmt = conn.prepare(
      "SELECT sy.rowid, sy.symbol, sy.name, sy.qualified_name, sy.kind FROM syntax_files sf "
      "CROSS JOIN syntax_symbols sy ON sf.file_path = sy.file_path WHERE sf.scip_definition = 0");
  struct Row {
    std::int64_t rowid;
    std::string name;
    symbols::Candidate candidate;
  };
  std::vector<Row> rows;
  while (stmt.step()) {
    rows.push_back(Row{stmt.column_int(0), stmt.column_text(2),
                       symbols::Candidate{
                           .symbol = stmt.column_text(1),
                           .dotted_path = stmt.column_text(3),
                           .kind = symbols::descriptor_kind_from_string(stmt.column_text(4)),
                       }});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
  for (auto& row : rows) map.add(row.name, std::move(row.candidate));
  return map;
}

}  // namespace detail

std::vector<syntax::SyntaxSymbol> file_symbols(common::Database& conn, std::string_view file_path) {
  auto stmt = conn.prepare("SELECT " + SYNTAX_SYMBOL_COLUMNS +
                           " FROM syntax_symbols WHERE file_path = ? ORDER BY selection_start_byte");
  stmt.bind(1, file_path);
  std::vector<syntax::SyntaxSymbol> out;
  while (stmt.step()) out.push_back(detail::row_to_syntax_symbol(stmt));
  return out;
}

std::optional<syntax::SyntaxSymbol> get_syntax_symbol(common::Database& conn, std::string_view symbol) {
  auto stmt = conn.prepare("SELECT " + SYNTAX_SYMBOL_COLUMNS + " FROM syntax_symbols WHERE symbol = ?");
  stmt.bind(1, symbol);
  if (!stmt.step()) return std::nullopt;
  return detail::row_to_syntax_symbol(stmt);
}

// Identifiers bound per statement when fetching matched declarations.
constexpr std::size_t MATCH_BATCH = 500;

std::vector<syntax::SyntaxSymbol> find_syntax_symbols(common::Database& conn, std::string_view query,
                                                      FindSyntaxOptions options) {
  const auto map = detail::syntax_name_map(conn, {.uncovered_only = options.uncovered_only});
  const auto matches = symbols::dotted_suffix_matches(map, query, {.case_sensitive = true});
  if (matches.empty()) return {};
  // The matched rows are fetched in batches: a common name can match more
  // declarations than one statement may bind, and the result is put back into
  // match order below whatever order the rows come in.
  const auto bind_limit = static_cast<std::size_t>(
      std::max(1, sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  const std::size_t batch = std::min(MATCH_BATCH, bind_limit);
  std::unordered_map<std::string, syntax::SyntaxSymbol> by_id;
  for (std::size_t first = 0; first < matches.size(); first += batch) {
    const std::size_t count = std::min(batch, matches.size() - first);
    std::string placeholders;
    for (std::size_t i = 0; i < count; ++i) placeholders += i ? ",?" : "?";
    auto stmt = conn.prepare("SELECT " + SYNTAX_SYMBOL_COLUMNS + " FROM syntax_symbols WHERE symbol IN (" +
                             placeholders + ")");
    for (std::size_t i = 0; i < count; ++i) stmt.bind(static_cast<int>(i + 1), matches[first + i].symbol);
    while (stmt.step()) {
      auto declaration = detail::row_to_syntax_symbol(stmt);
      std::string id = declaration.symbol;
      by_id.emplace(std::move(id), std::move(declaration));
    }
  }
  std::vector<syntax::SyntaxSymbol> out;
  for (const auto& match : matches) {
    auto it = by_id.find(match.symbol);
    if (it != by_id.end()) out.push_back(it->second);
  }
  return out;
}

std::pair<std::string, std::optional<std::string>> file_coverage(common::Database& conn, std::string_view path) {
  auto stmt = conn.prepare("SELECT state, reason FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, path);
  if (!stmt.step()) return {"unknown", std::nullopt};
  return {stmt.column_text(0), stmt.column_optional_text(1)};
}

std::optional<FileProviderCoverage> file_provider_coverage(common::Database& conn, std::string_view path) {
  auto stmt = conn.prepare("SELECT state, reason, scip_outline, scip_definition FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, path);
  if (!stmt.step()) return std::nullopt;
  return FileProviderCoverage{stmt.column_text(0), stmt.column_optional_text(1), stmt.column_int(2) != 0,
                              stmt.column_int(3) != 0};
}

}  // namespace trevik::orvello
