#include "query/document_symbols.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>

#include "plinwick/plinwick.hpp"
#include "query/occurrences.hpp"

namespace trevik::query::detail {

namespace {

// Rows come in row-id order, so of two ranges of one symbol the later row wins.
constexpr std::string_view ENCLOSING_DEFINITIONS =
    "SELECT s.symbol, s.display_name, s.kind, r.start_line, r.start_char, r.end_line, r.end_char "
    "FROM defn_enclosing_ranges r JOIN global_symbols s ON s.id = r.symbol_id "
    "JOIN documents d ON d.id = r.document_id WHERE d.relative_path = ? ORDER BY r.id";
constexpr std::string_view FILE_CHUNKS =
    "SELECT c.occurrences FROM chunks c JOIN documents d ON d.id = c.document_id "
    "WHERE d.relative_path = ? ORDER BY c.chunk_index, c.id";

// Insertion-ordered map from symbol to its outline entry.
class Outline {
 public:
  bool contains(const std::string& symbol) const { return index_.count(symbol) != 0; }
  void put(const std::string& symbol, models::DocumentSymbolEntry entry) {
    auto [it, inserted] = index_.emplace(symbol, entries_.size());
    if (inserted) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[it->second] = std::move(entry);
    }
  }
  std::vector<models::DocumentSymbolEntry> take_sorted() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const models::DocumentSymbolEntry& a, const models::DocumentSymbolEntry& b) {
                       return std::tie(a.range.start.line, a.range.start.character) <
                              std::tie(b.range.start.line, b.range.start.character);
                     });
    return std::move(entries_);
  }

 private:
  std::map<std::string, std::size_t> index_;
  std::vector<models::DocumentSymbolEntry> entries_;
};

// Whether `symbol` names a part of another declaration rather than one of
// its own: a parameter or a type parameter, whose last descriptor is
// "(name)" or "[name]" (no other descriptor ends in ")" or "]": a method's
// is "name().", a name with other characters is quoted in backticks before
// its suffix), which scip-python and scip-typescript define for each
// parameter, self included; or a property of an object literal, which
// scip-typescript defines as a meta descriptor named by the key and a count
// (range0:, symbol3:). Neither is an entry of the file's outline.
bool is_part_of_a_declaration(std::string_view symbol) {
  if (symbol.ends_with(')') || symbol.ends_with(']')) return true;
  return symbol.size() >= 2 && symbol.back() == ':' && symbol[symbol.size() - 2] >= '0' &&
         symbol[symbol.size() - 2] <= '9';
}

std::string coverage_state(const std::string& syntax_state) {
  if (syntax_state == "parsed") return "complete";
  if (syntax_state == "unsupported") return "unsupported";
  return "partial";
}

}  // namespace

std::vector<models::DocumentSymbolEntry> scip_document_symbols(common::Database& conn,
                                                               const std::string& path) {
  Outline outline;
  {
    auto stmt = conn.prepare(ENCLOSING_DEFINITIONS);
    stmt.bind(1, path);
    while (stmt.step()) {
      std::string symbol = stmt.column_text(0);
      if (is_part_of_a_declaration(symbol)) continue;
      auto [name, kind] = display_and_kind(symbol, stmt.column_optional_text(1), stmt.column_optional_int(2));
      outline.put(
          symbol,
          models::DocumentSymbolEntry{
              .symbol = symbol, .displayName = name, .kind = kind, .range = range_from_columns(stmt, 3)});
    }
  }
  std::vector<std::string> blobs;
  {
    auto stmt = conn.prepare(FILE_CHUNKS);
    stmt.bind(1, path);
    while (stmt.step()) blobs.push_back(stmt.column_blob(0));
  }
  for (const auto& blob : blobs) {
    for (const auto& occ : plinwick::decode_occurrences(blob)) {
      if (is_local_symbol(occ.symbol) || is_part_of_a_declaration(occ.symbol)) continue;
      if (outline.contains(occ.symbol)) continue;
      if (!occ.is_definition()) continue;
      models::SymbolInfo info = symbol_info(conn, occ.symbol);
      outline.put(occ.symbol, models::DocumentSymbolEntry{.symbol = occ.symbol,
                                                          .displayName = std::move(info.displayName),
                                                          .kind = std::move(info.kind),
                                                          .range = occurrence_to_location(path, occ).range});
    }
  }
  return outline.take_sorted();
}

models::Coverage coverage_from_facts(const std::optional<orvello::FileProviderCoverage>& file_row,
                                     const orvello::SnapshotFacts& facts) {
  const orvello::CoverageCounts counts = facts.syntax_counts.value_or(orvello::CoverageCounts{});
  models::Coverage coverage{.state = "not-indexed",
                            .reason = std::nullopt,
                            .parsed = counts.parsed,
                            .partial = counts.partial,
                            .failed = counts.failed,
                            .skipped = counts.skipped,
                            .unsupported = counts.unsupported};
  if (file_row) {
    coverage.state = coverage_state(file_row->state);
    coverage.reason = file_row->reason;
  }
  return coverage;
}

}  // namespace trevik::query::detail
