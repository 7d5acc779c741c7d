// Merge of a built syntax database into the snapshot database, and the
// finalisation that derives SCIP coverage and writes the facts row.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "orvello/facts.hpp"

namespace trevik::orvello {

// Copies every syntax_files and syntax_symbols row of the database at
// source_path into target (creating the syntax tables there when missing), in
// one transaction. The source is attached for the copy and detached after.
void copy_syntax_tables(const std::filesystem::path& source_path, common::Database& target);

struct FinalizeArgs {
  std::string generation;
  std::string commit_sha;
  std::string published_at;
  std::string source_hash;
  std::string scip_state;
  // The in-scope syntax_files rows per state, when the caller knows them
  // and no row holds a SCIP flag (see SyntaxBuildReport::in_scope_counts):
  // they are then not counted again. None: they are counted from the rows.
  std::optional<CoverageCounts> syntax_counts;
};

// Clears and re-derives the per-file SCIP flags from the converter rows the
// database holds, writes the trevik_snapshot row and returns its facts. Nothing
// is committed when any step fails.
SnapshotFacts finalize_snapshot(common::Database& conn, const FinalizeArgs& args);

// Writes the run's own facts (generation, commit, publication time, source
// digest, SCIP state) into the trevik_snapshot row of a snapshot finished
// from the same converter and syntax rows, whose derived facts stay right;
// nothing is committed when it fails.
void restamp_snapshot(common::Database& conn, const FinalizeArgs& args);

// Whether the syntax tables of the databases attached to `conn` as `a` and
// `b` hold the same rows under the same row ids: every syntax_symbols
// column, and every syntax_files column but the SCIP flags, which the
// finalisation derives. Reads only.
bool same_syntax_rows(common::Database& conn, std::string_view a, std::string_view b);

}  // namespace trevik::orvello
