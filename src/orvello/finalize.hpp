// Merge of a built syntax database into the snapshot database, and the
// finalisation that derives SCIP coverage and writes the facts row.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "common/sqlite.hpp"
#include "orvello/schema.hpp"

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
};

// Clears and re-derives the per-file SCIP flags from the converter rows the
// database holds, writes the trevik_snapshot row and returns its facts. Nothing
// is committed when any step fails.
SnapshotFacts finalize_snapshot(common::Database& conn, const FinalizeArgs& args);

namespace detail {

struct CapabilityFacts {
  std::set<std::string> outline_paths;
  std::set<std::string> definition_paths;
  bool has_references = false;
  bool has_calls = false;
  bool has_types = false;
  bool operator==(const CapabilityFacts&) const = default;
};

// What the converter tables of this database can answer; reads only.
CapabilityFacts scip_capability_facts(common::Database& conn);

// In-scope syntax_files rows per state; reads only.
CoverageCounts coverage_counts_from_syntax_files(common::Database& conn);

// The syntax_counts text: {"parsed": 1, "partial": 0, ...}.
std::string counts_json(const CoverageCounts& counts);

}  // namespace detail

}  // namespace trevik::orvello
