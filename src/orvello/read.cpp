#include "orvello/read.hpp"
#include "orvello/read_internal.hpp"

#include "common/lru.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trevik::orvello {

namespace detail {

syntax::SyntaxSymbol row_to_syntax_symbol(const common::Statement& row, int first_column) {
  auto span = [&](int first) {
    first += first_column;
    return syntax::Span{row.column_int(first),     row.column_int(first + 1), row.column_int(first + 2),
                        row.column_int(first + 3), row.column_int(first + 4), row.column_int(first + 5)};
  };
  return syntax::SyntaxSymbol{
      .symbol = row.column_text(first_column),
      .file_path = row.column_text(first_column + 1),
      .name = row.column_text(first_column + 2),
      .qualified_name = row.column_text(first_column + 3),
      .kind = symbols::descriptor_kind_from_string(row.column_text(first_column + 4)),
      .parent_symbol = row.column_optional_text(first_column + 5),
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

bool spelled_plainly(std::string_view name) {
  // One pass over the name: find_first_of searches the set once per character.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == ':' || c == '#' || c == '-' || c == '$' || c == '<'; });
}

std::string plain_qualified_name(std::string_view written) {
  if (spelled_plainly(written)) return std::string(written);
  const auto is_name_character = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  std::string dotted;
  dotted.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written.compare(i, 2, "::") == 0) {
      dotted += '.';
      ++i;
    } else if (written[i] == '#' && i > 0 && (is_name_character(written[i - 1]) || written[i - 1] == '>')) {
      dotted += '.';  // Foo#bar, as documentation names a member
    } else if (written.compare(i, 2, "->") == 0 && i > 0 && is_name_character(written[i - 1]) &&
               i + 2 < written.size() && is_name_character(written[i + 2])) {
      dotted += '.';  // SSH2->login, as PHP calls a method
      ++i;
    } else if (written[i] == '$' && i > 0 && is_name_character(written[i - 1]) && i + 1 < written.size() &&
               std::isalpha(static_cast<unsigned char>(written[i + 1])) != 0) {
      dotted += '.';  // ThreadPoolExecutor$Worker, as the JVM names a nested class
    } else {
      dotted += written[i];
    }
  }
  const std::string_view name = dotted;
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] == '<' && i > 0 && is_name_character(name[i - 1])) {
      // The ">" that closes this list; the one of "->" closes nothing.
      std::size_t depth = 0;
      std::size_t close = std::string_view::npos;
      for (std::size_t j = i; j < name.size(); ++j) {
        if (name[j] == '<') {
          ++depth;
        } else if (name[j] == '>' && name[j - 1] != '-' && --depth == 0) {
          close = j;
          break;
        }
      }
      if (close != std::string_view::npos && close + 1 < name.size() && name[close + 1] == '.') {
        i = close + 1;
        continue;
      }
    }
    out += name[i++];
  }
  return out;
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

// The declarations of a name that many declarations share (toString,
// run), by rowid, as a lookup first sees them: such a bucket read through
// the name index costs a seek into the table for every row, since the rows
// of one name lie all over it, and so it is read once per snapshot file.
// Qualified names and file paths are kept once each, in `text`.
struct CrowdedRow {
  std::int64_t rowid = 0;
  std::uint32_t file = 0;  // into CrowdedNames::files
  bool uncovered = false;  // the file has no SCIP definition coverage
  std::uint32_t qualified_at = 0;
  std::uint32_t qualified_size = 0;
};
struct CrowdedNames {
  std::string text;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> files;  // (offset, size) in `text`
  std::unordered_map<std::string, std::vector<CrowdedRow>> by_name;
};

// What a lookup needs of a snapshot besides the name index: the irregular
// declarations, in table (rowid) order, the files whose declarations an
// uncovered-only lookup keeps (scip_definition = 0), the C and C++ files,
// whose prototypes a lookup may leave out, and the rows of crowded names.
struct LookupFacts {
  std::vector<IrregularRow> irregular;
  std::unordered_set<std::string> uncovered_files;
  std::unordered_set<std::string> c_family_files;
  CrowdedNames crowded;
};

constexpr std::size_t LOOKUP_FACTS_CACHE_MAX_SIZE = 64;
constexpr std::string_view IRREGULAR_ROWS =
    "SELECT name, qualified_name FROM syntax_symbols WHERE instr(name, '.') > 0 OR "
    "(qualified_name <> name AND substr(qualified_name, -length(name) - 1) <> '.' || name) ORDER BY rowid";

// The rows of every crowded name of the snapshot.
void read_crowded_names(common::Database& conn, const std::unordered_set<std::string>& uncovered_files,
                        CrowdedNames& crowded) {
  auto names = conn.prepare("SELECT name FROM syntax_symbols GROUP BY name HAVING count(*) >= ?");
  names.bind(1, detail::CROWDED_NAME_ROWS);
  std::vector<std::string> crowded_names;
  while (names.step()) crowded_names.push_back(names.column_text(0));
  if (crowded_names.empty()) return;
  std::unordered_map<std::string, std::uint32_t> file_index;
  const auto add_text = [&](std::string_view text) {
    const auto at = static_cast<std::uint32_t>(crowded.text.size());
    crowded.text.append(text);
    return std::pair<std::uint32_t, std::uint32_t>(at, static_cast<std::uint32_t>(text.size()));
  };
  auto rows = conn.prepare("SELECT rowid, file_path, qualified_name FROM syntax_symbols WHERE name = ? ORDER BY rowid");
  for (auto& name : crowded_names) {
    // Offsets are 32-bit: a snapshot with more text than that leaves the
    // remaining names to the name index.
    if (crowded.text.size() > std::numeric_limits<std::uint32_t>::max() / 2) break;
    rows.reset();
    rows.bind(1, name);
    std::vector<CrowdedRow> bucket;
    while (rows.step()) {
      std::string file_path = rows.column_text(1);
      auto [file, added] = file_index.try_emplace(file_path, static_cast<std::uint32_t>(crowded.files.size()));
      if (added) crowded.files.push_back(add_text(file_path));
      const auto [at, size] = add_text(rows.column_text(2));
      bucket.push_back(CrowdedRow{.rowid = rows.column_int(0),
                                  .file = file->second,
                                  .uncovered = uncovered_files.contains(file_path),
                                  .qualified_at = at,
                                  .qualified_size = size});
    }
    crowded.by_name.emplace(std::move(name), std::move(bucket));
  }
}

std::shared_ptr<const LookupFacts> build_lookup_facts(common::Database& conn) {
  auto facts = std::make_shared<LookupFacts>();
  auto irregular = conn.prepare(IRREGULAR_ROWS);
  while (irregular.step()) facts->irregular.push_back({irregular.column_text(0), irregular.column_text(1)});
  auto uncovered = conn.prepare("SELECT file_path FROM syntax_files WHERE scip_definition = 0");
  while (uncovered.step()) facts->uncovered_files.insert(uncovered.column_text(0));
  auto c_family = conn.prepare("SELECT file_path FROM syntax_files WHERE language IN ('c', 'cpp')");
  while (c_family.step()) facts->c_family_files.insert(c_family.column_text(0));
  read_crowded_names(conn, facts->uncovered_files, facts->crowded);
  return facts;
}

// Built once per snapshot file (published snapshots never change) and kept
// for the life of the process like the SCIP name maps.
std::shared_ptr<const LookupFacts> lookup_facts(common::Database& conn) {
  static common::LockedLru<std::string, std::shared_ptr<const LookupFacts>> cache(
      LOOKUP_FACTS_CACHE_MAX_SIZE);
  const std::string key = common::main_database_path(conn);
  if (key.empty()) return build_lookup_facts(conn);
  return cache.get_or_build(key, [&] { return build_lookup_facts(conn); });
}

bool path_hits(std::string_view path, std::string_view query) {
  return path == query ||
         (path.size() > query.size() && path.ends_with(query) && path[path.size() - query.size() - 1] == '.');
}

// The declarations named `name` (of the files in `only_files`, when given),
// by rowid: one bucket of the name map that the lookup used to build. A
// bucket holds whole declarations or only their matches.
template <class Row>
struct Bucket {
  std::int64_t first_rowid = 0;
  std::vector<Row> rows;
};

// The columns a bucket query selects after rowid, file_path and
// qualified_name, and how its row becomes a Row.
template <class Row>
struct RowReader;

template <>
struct RowReader<syntax::SyntaxSymbol> {
  static std::string columns() { return ", " + SYNTAX_SYMBOL_COLUMNS; }
  static syntax::SyntaxSymbol read(const common::Statement& row) {
    return detail::row_to_syntax_symbol(row, 3);
  }
};

template <>
struct RowReader<SyntaxMatch> {
  static std::string columns() { return ""; }
  static SyntaxMatch read(const common::Statement& row) {
    return SyntaxMatch{
        .rowid = row.column_int(0), .file_path = row.column_text(1), .qualified_name = row.column_text(2)};
  }
};

template <class Row>
Bucket<Row> bucket_named(common::Database& conn, const LookupFacts& facts, std::string_view name,
                         const std::unordered_set<std::string>* only_files) {
  if constexpr (std::is_same_v<Row, SyntaxMatch>) {
    if (const auto crowded = facts.crowded.by_name.find(std::string(name)); crowded != facts.crowded.by_name.end()) {
      const std::string& text = facts.crowded.text;
      Bucket<Row> bucket;
      bucket.rows.reserve(crowded->second.size());
      for (const CrowdedRow& row : crowded->second) {
        if (only_files && !row.uncovered) continue;
        if (bucket.rows.empty()) bucket.first_rowid = row.rowid;
        const auto [file_at, file_size] = facts.crowded.files[row.file];
        bucket.rows.push_back(SyntaxMatch{.rowid = row.rowid,
                                          .file_path = text.substr(file_at, file_size),
                                          .qualified_name = text.substr(row.qualified_at, row.qualified_size)});
      }
      return bucket;
    }
  }
  auto stmt = conn.prepare("SELECT rowid, file_path, qualified_name" + RowReader<Row>::columns() +
                           " FROM syntax_symbols WHERE name = ? ORDER BY rowid");
  stmt.bind(1, name);
  Bucket<Row> bucket;
  std::string file_path;
  while (stmt.step()) {
    if (only_files) {
      file_path = stmt.column_text(1);
      if (!only_files->contains(file_path)) continue;
    }
    if (bucket.rows.empty()) bucket.first_rowid = stmt.column_int(0);
    bucket.rows.push_back(RowReader<Row>::read(stmt));
  }
  return bucket;
}

template <class Row>
void keep_hits(std::vector<Row>& rows, std::string_view query) {
  std::erase_if(rows, [&](const Row& row) { return !path_hits(row.qualified_name, query); });
}

// The rule of symbols::dotted_suffix_matches over the name map of the
// declarations, read through the name index instead of a map: first the
// bucket of the query's last segment; when it holds no hit, every bucket
// that can hold one, in the map's order (by each name's first row).
template <class Row>
std::vector<Row> find_rows(common::Database& conn, std::string_view query, FindSyntaxOptions options) {
  const std::size_t dot = query.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? query : query.substr(dot + 1);
  const auto facts = lookup_facts(conn);
  const std::unordered_set<std::string>* only_files =
      options.uncovered_only ? &facts->uncovered_files : nullptr;
  if (options.plain_names) {
    const std::string plain_query = plain_qualified_name(query);
    const std::size_t plain_dot = plain_query.rfind('.');
    Bucket<Row> named = bucket_named<Row>(
        conn, *facts, plain_dot == std::string::npos ? plain_query : plain_query.substr(plain_dot + 1), only_files);
    std::erase_if(named.rows, [&](const Row& row) {
      const std::string& written = row.qualified_name;
      return !(spelled_plainly(written) ? path_hits(written, plain_query)
                                        : path_hits(plain_qualified_name(written), plain_query));
    });
    return std::move(named.rows);
  }
  Bucket<Row> fast = bucket_named<Row>(conn, *facts, last, only_files);
  keep_hits(fast.rows, query);
  if (!fast.rows.empty()) return std::move(fast.rows);

  std::vector<std::string> names;
  for (const auto& row : facts->irregular) {
    if (row.name != last && path_hits(row.qualified_name, query) &&
        std::find(names.begin(), names.end(), row.name) == names.end()) {
      names.push_back(row.name);
    }
  }
  std::vector<Bucket<Row>> buckets;
  for (const auto& name : names) {
    Bucket<Row> bucket = bucket_named<Row>(conn, *facts, name, only_files);
    keep_hits(bucket.rows, query);
    if (!bucket.rows.empty()) buckets.push_back(std::move(bucket));
  }
  std::sort(buckets.begin(), buckets.end(),
            [](const Bucket<Row>& a, const Bucket<Row>& b) { return a.first_rowid < b.first_rowid; });
  std::vector<Row> out;
  for (auto& bucket : buckets) {
    for (auto& row : bucket.rows) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::vector<syntax::SyntaxSymbol> find_syntax_symbols(common::Database& conn, std::string_view query,
                                                      FindSyntaxOptions options) {
  return find_rows<syntax::SyntaxSymbol>(conn, query, options);
}

std::vector<SyntaxMatch> find_syntax_matches(common::Database& conn, std::string_view query,
                                             FindSyntaxOptions options) {
  return find_rows<SyntaxMatch>(conn, query, options);
}

std::vector<std::optional<syntax::SyntaxSymbol>> syntax_symbols_at(common::Database& conn,
                                                                   const std::vector<std::int64_t>& rowids) {
  std::vector<std::optional<syntax::SyntaxSymbol>> out(rowids.size());
  if (rowids.empty()) return out;
  // One statement for all rows: the ids are integers, written into the text.
  std::string sql = "SELECT rowid, " + SYNTAX_SYMBOL_COLUMNS + " FROM syntax_symbols WHERE rowid IN (";
  for (std::size_t i = 0; i < rowids.size(); ++i) sql += (i ? "," : "") + std::to_string(rowids[i]);
  sql += ")";
  // Positions in `rowids` by row id, so that each row finds its places
  // without a scan of the whole list.
  std::vector<std::size_t> by_rowid(rowids.size());
  for (std::size_t i = 0; i < by_rowid.size(); ++i) by_rowid[i] = i;
  std::sort(by_rowid.begin(), by_rowid.end(),
            [&](std::size_t a, std::size_t b) { return rowids[a] < rowids[b]; });
  auto stmt = conn.prepare(sql);
  while (stmt.step()) {
    const std::int64_t rowid = stmt.column_int(0);
    const syntax::SyntaxSymbol sym = detail::row_to_syntax_symbol(stmt, 1);
    auto at = std::lower_bound(by_rowid.begin(), by_rowid.end(), rowid,
                               [&](std::size_t i, std::int64_t id) { return rowids[i] < id; });
    for (; at != by_rowid.end() && rowids[*at] == rowid; ++at) out[*at] = sym;
  }
  return out;
}

std::shared_ptr<const std::unordered_set<std::string>> c_family_files(common::Database& conn) {
  auto facts = lookup_facts(conn);
  return {facts, &facts->c_family_files};
}

std::size_t longest_qualified_name(common::Database& conn) {
  static common::LockedLru<std::string, std::size_t> cache(LOOKUP_FACTS_CACHE_MAX_SIZE);
  const auto read = [&] {
    auto stmt = conn.prepare("SELECT max(length(CAST(qualified_name AS BLOB))) FROM syntax_symbols");
    return stmt.step() ? static_cast<std::size_t>(std::max<std::int64_t>(stmt.column_int(0), 0)) : 0;
  };
  const std::string key = common::main_database_path(conn);
  if (key.empty()) return read();
  return cache.get_or_build(key, read);
}

std::optional<std::string> file_language(common::Database& conn, const std::string& file_path) {
  auto stmt = conn.prepare("SELECT language FROM syntax_files WHERE file_path = ?");
  stmt.bind(1, file_path);
  if (stmt.step()) {
    if (auto language = stmt.column_optional_text(0)) return language;
  }
  return syntax::language_for_path(file_path);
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
