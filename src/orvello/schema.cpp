/*
 * Holds the SQL text of the syntax snapshot and the lookup from a file state to its counter. One
 * script is the source for both the full schema and its tail, which is cut out of it by searching
 * for a statement, so the order of statements in the script matters. The drop statements are
 * written by hand and have to name the same objects as that tail.
 */
#include "orvello/schema.hpp"

#include "orvello/schema_internal.hpp"

namespace trevik::orvello {

// With foreign keys enforced, a file's row must exist before its symbols, while parent_symbol is
// checked only at commit, so a child may be inserted before its parent. The CHECK on singleton
// limits trevik_snapshot to one row.
const std::string SYNTAX_SCHEMA = R"sql(
CREATE TABLE syntax_files (
    file_path TEXT PRIMARY KEY,
    language TEXT,
    file_hash TEXT,
    parser_identity TEXT,
    in_scope INTEGER NOT NULL CHECK (in_scope IN (0, 1)),
    state TEXT NOT NULL CHECK (state IN ('parsed','partial','failed','skipped','unsupported')),
    reason TEXT,
    scip_outline INTEGER NOT NULL DEFAULT 0 CHECK (scip_outline IN (0, 1)),
    scip_definition INTEGER NOT NULL DEFAULT 0 CHECK (scip_definition IN (0, 1))
);
CREATE TABLE syntax_symbols (
    symbol TEXT PRIMARY KEY,
    file_path TEXT NOT NULL REFERENCES syntax_files(file_path),
    name TEXT NOT NULL,
    qualified_name TEXT NOT NULL,
    kind TEXT NOT NULL,
    parent_symbol TEXT REFERENCES syntax_symbols(symbol) DEFERRABLE INITIALLY DEFERRED,
    declaration_start_byte INTEGER NOT NULL,
    declaration_end_byte INTEGER NOT NULL,
    declaration_start_line INTEGER NOT NULL,
    declaration_start_character INTEGER NOT NULL,
    declaration_end_line INTEGER NOT NULL,
    declaration_end_character INTEGER NOT NULL,
    selection_start_byte INTEGER NOT NULL,
    selection_end_byte INTEGER NOT NULL,
    selection_start_line INTEGER NOT NULL,
    selection_start_character INTEGER NOT NULL,
    selection_end_line INTEGER NOT NULL,
    selection_end_character INTEGER NOT NULL
);
CREATE INDEX syntax_symbols_file ON syntax_symbols (file_path, selection_start_byte);
CREATE INDEX syntax_symbols_name ON syntax_symbols (name);
CREATE INDEX syntax_symbols_qualified ON syntax_symbols (qualified_name);
CREATE TABLE trevik_snapshot (
    singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
    format_version INTEGER NOT NULL,
    generation TEXT NOT NULL,
    commit_sha TEXT NOT NULL,
    published_at TEXT NOT NULL,
    source_hash TEXT NOT NULL,
    scip_state TEXT NOT NULL,
    scip_outlines INTEGER NOT NULL,
    scip_definitions INTEGER NOT NULL,
    scip_references INTEGER NOT NULL,
    scip_calls INTEGER NOT NULL,
    scip_types INTEGER NOT NULL,
    syntax_counts TEXT NOT NULL
);
)sql";

// The literals join into one string, so each line but the last must end in ", ". Counted from 0,
// declaration_start_byte is column 6 and selection_start_byte column 12.
const std::string SYNTAX_SYMBOL_COLUMNS =
    "symbol, file_path, name, qualified_name, kind, parent_symbol, "
    "declaration_start_byte, declaration_end_byte, declaration_start_line, "
    "declaration_start_character, declaration_end_line, declaration_end_character, "
    "selection_start_byte, selection_end_byte, selection_start_line, "
    "selection_start_character, selection_end_line, selection_end_character";

namespace detail {

// The match is exact, so "Parsed" gives null. The pointer refers into the caller's counts and
// lives no longer than they do.
std::int64_t* state_count(CoverageCounts& counts, std::string_view state) {
  if (state == "parsed") return &counts.parsed;
  if (state == "partial") return &counts.partial;
  if (state == "failed") return &counts.failed;
  if (state == "skipped") return &counts.skipped;
  if (state == "unsupported") return &counts.unsupported;
  return nullptr;
}

const std::string& deferred_schema() {
  // Cut once, on the first call. If the search text no longer matched the script, find would give
  // npos and substr would throw std::out_of_range.
  static const std::string tail =
      SYNTAX_SCHEMA.substr(SYNTAX_SCHEMA.find("CREATE INDEX syntax_symbols_name"));
  return tail;
}

// An object added to the script's tail needs its drop here too, or creating it again fails because
// it exists.
const char* const DROP_DEFERRED_SCHEMA =
    "DROP INDEX syntax_symbols_name; DROP INDEX syntax_symbols_qualified; DROP TABLE trevik_snapshot";

}  // namespace detail

}  // namespace trevik::orvello
