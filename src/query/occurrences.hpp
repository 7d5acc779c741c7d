// SCIP occurrence access over the converter's tables, and symbol display
// names and kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sqlite.hpp"
#include "interfaces/models.hpp"
#include "plinwick/plinwick.hpp"

namespace trevik::query::detail {

// One occurrence with the relative path of its document.
struct PathOccurrence {
  std::string path;
  plinwick::ScipOccurrence occurrence;
  bool operator==(const PathOccurrence&) const = default;
};

// One occurrence with its document's id and relative path.
struct DocumentOccurrence {
  std::int64_t document_id = 0;
  std::string path;
  plinwick::ScipOccurrence occurrence;
  bool operator==(const DocumentOccurrence&) const = default;
};

// Every occurrence of `symbol` in the chunks that mention it (only chunks
// whose mention carries `role_bit`, when one is given), ordered by document
// path, chunk index and stored order.
std::vector<PathOccurrence> occurrences_for_symbol(common::Database& conn, const std::string& symbol,
                                                   std::optional<std::int64_t> role_bit = std::nullopt);

// The same without a role filter, with the document id of each occurrence.
std::vector<DocumentOccurrence> occurrences_for_symbol_with_doc(common::Database& conn,
                                                                const std::string& symbol);

// Whether the symbol is local to its document ("local <id>").
bool is_local_symbol(const std::string& symbol);

// The range held by four integer columns of the current row, from `first`:
// start line, start character, end line, end character.
models::Range range_from_columns(const common::Statement& row, int first);

// The location of one occurrence (path and range only).
models::Location occurrence_to_location(const std::string& path, const plinwick::ScipOccurrence& occ);

// The locations of the symbol's definition occurrences (from the chunks
// whose mention carries the definition bit), in occurrence order.
std::vector<models::Location> definition_locations(common::Database& conn, const std::string& symbol);

// Whether some occurrence of the symbol in this snapshot is its definition
// (one indexed lookup, no blob is decoded).
bool has_definition(common::Database& conn, const std::string& symbol);

// The display_name and kind columns of the symbol's global_symbols row, or
// (none, none).
std::pair<std::optional<std::string>, std::optional<std::int64_t>> symbol_display_and_kind(
    common::Database& conn, const std::string& symbol);

// Display name and kind label: the converter's values where present, else
// the leaf name and descriptor kind of the parsed symbol string. A
// constructor that scip-typescript names `<constructor>` is shown with its
// class (SchemaEnv.<constructor>): the name alone says nothing of which
// class a call creates.
std::pair<std::optional<std::string>, std::optional<std::string>> display_and_kind(
    const std::string& symbol, const std::optional<std::string>& display_name,
    std::optional<std::int64_t> kind);

models::SymbolInfo symbol_info(common::Database& conn, const std::string& symbol);

}  // namespace trevik::query::detail
