#include "orvello/read.hpp"
#include "orvello/read_internal.hpp"

#include "common/lru.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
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

namespace {

// Declarations that the name index cannot find by a query's last segment: a
// name with a dot in it (a namespace such as "a.b"), or a qualified name that
// is neither the name nor ends with "." + name. Every other declaration can
// match a query only when its name is the query's last segment.
struct IrregularRow {
  std::string name;
  std::string qualified_name;
};
using IrregularRows = std::vector<IrregularRow>;

constexpr std::size_t IRREGULAR_CACHE_MAX_SIZE = 64;
constexpr std::string_view IRREGULAR_ROWS =
    "SELECT name, qualified_name FROM syntax_symbols WHERE instr(name, '.') > 0 OR "
    "(qualified_name <> name AND substr(qualified_name, -length(name) - 1) <> '.' || name) ORDER BY rowid";

std::shared_ptr<const IrregularRows> build_irregular_rows(common::Database& conn) {
  auto rows = std::make_shared<IrregularRows>();
  auto stmt = conn.prepare(IRREGULAR_ROWS);
  while (stmt.step()) rows->push_back({stmt.column_text(0), stmt.column_text(1)});
  return rows;
}

// Built once per snapshot file (published snapshots never change) and kept
// for the life of the process like the SCIP name maps.
std::shared_ptr<const IrregularRows> irregular_rows(common::Database& conn) {
  static common::LockedLru<std::string, std::shared_ptr<const IrregularRows>> cache(IRREGULAR_CACHE_MAX_SIZE);
  const std::string key = common::main_database_path(conn);
  if (key.empty()) return build_irregular_rows(conn);
  return cache.get_or_build(key, [&] { return build_irregular_rows(conn); });
}

bool path_hits(std::string_view path, std::string_view query) {
  return path == query ||
         (path.size() > query.size() && path.ends_with(query) && path[path.size() - query.size() - 1] == '.');
}

// The declarations named `name` (of uncovered files only, when asked), by
// rowid: one bucket of the name map that the lookup used to build.
struct Bucket {
  std::int64_t first_rowid = 0;
  std::vector<syntax::SyntaxSymbol> declarations;
};

Bucket bucket_named(common::Database& conn, std::string_view name, bool uncovered_only) {
  std::string sql = "SELECT " + SYNTAX_SYMBOL_COLUMNS + ", sy.rowid FROM syntax_symbols sy WHERE sy.name = ?";
  if (uncovered_only) {
    sql +=
        " AND EXISTS (SELECT 1 FROM syntax_files sf WHERE sf.file_path = sy.file_path AND sf.scip_definition "
        "= 0)";
  }
  sql += " ORDER BY sy.rowid";
  auto stmt = conn.prepare(sql);
  stmt.bind(1, name);
  Bucket bucket;
  while (stmt.step()) {
    if (bucket.declarations.empty()) bucket.first_rowid = stmt.column_int(18);
    bucket.declarations.push_back(detail::row_to_syntax_symbol(stmt));
  }
  return bucket;
}

void keep_hits(std::vector<syntax::SyntaxSymbol>& declarations, std::string_view query) {
  std::erase_if(declarations,
                [&](const syntax::SyntaxSymbol& d) { return !path_hits(d.qualified_name, query); });
}

}  // namespace

std::vector<syntax::SyntaxSymbol> find_syntax_symbols(common::Database& conn, std::string_view query,
                                                      FindSyntaxOptions options) {
  // The rule of symbols::dotted_suffix_matches over the name map of the
  // declarations, read through the name index instead of a map: first the
  // bucket of the query's last segment; when it holds no hit, every bucket
  // that can hold one, in the map's order (by each name's first row).
  const std::size_t dot = query.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? query : query.substr(dot + 1);
  Bucket fast = bucket_named(conn, last, options.uncovered_only);
  keep_hits(fast.declarations, query);
  if (!fast.declarations.empty()) return std::move(fast.declarations);

  std::vector<std::string> names;
  const auto irregular = irregular_rows(conn);
  for (const auto& row : *irregular) {
    if (row.name != last && path_hits(row.qualified_name, query) &&
        std::find(names.begin(), names.end(), row.name) == names.end()) {
      names.push_back(row.name);
    }
  }
  std::vector<Bucket> buckets;
  for (const auto& name : names) {
    Bucket bucket = bucket_named(conn, name, options.uncovered_only);
    keep_hits(bucket.declarations, query);
    if (!bucket.declarations.empty()) buckets.push_back(std::move(bucket));
  }
  std::sort(buckets.begin(), buckets.end(),
            [](const Bucket& a, const Bucket& b) { return a.first_rowid < b.first_rowid; });
  std::vector<syntax::SyntaxSymbol> out;
  for (auto& bucket : buckets) {
    for (auto& declaration : bucket.declarations) out.push_back(std::move(declaration));
  }
  return out;
}

std::pair<std::string, std::optional<std::string>> file_coverage(common::Database& conn,
                                                                 std::string_view path) {
  auto stmt = conn.prepare("SELECT state, reason FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, path);
  if (!stmt.step()) return {"unknown", std::nullopt};
  return {stmt.column_text(0), stmt.column_optional_text(1)};
}

std::optional<FileProviderCoverage> file_provider_coverage(common::Database& conn, std::string_view path) {
  auto stmt = conn.prepare(
      "SELECT state, reason, scip_outline, scip_definition FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, path);
  if (!stmt.step()) return std::nullopt;
  return FileProviderCoverage{stmt.column_text(0), stmt.column_optional_text(1), stmt.column_int(2) != 0,
                              stmt.column_int(3) != 0};
}

}  // namespace trevik::orvello
