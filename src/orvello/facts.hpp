// Reading the facts of a snapshot database: the trevik_snapshot row, or facts
// derived from the converter tables of a legacy snapshot (cached per file).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/hash.hpp"
#include "common/sqlite.hpp"
#include "orvello/schema.hpp"

namespace trevik::orvello {

// Facts about one published generation.
struct SnapshotFacts {
  std::optional<std::string> generation;
  std::optional<std::string> commit_sha;
  std::optional<std::string> source_hash;
  std::string scip_state;
  std::optional<CoverageCounts> syntax_counts;
  bool scip_outlines = false;
  bool scip_definitions = false;
  bool scip_references = false;
  bool scip_calls = false;
  bool scip_types = false;

  bool operator==(const SnapshotFacts&) const = default;
};

// trevik_snapshot exists but its row is missing or cannot be trusted.
TREVIK_DEFINE_ERROR(SnapshotCorruptionError, common::Error);

// The snapshot's facts. Raises SnapshotCorruptionError for a facts row that
// cannot be trusted; a legacy snapshot passes on errors of the derivation.
SnapshotFacts read_snapshot_facts(common::Database& conn);

}  // namespace trevik::orvello

template <>
struct std::hash<trevik::orvello::SnapshotFacts> {
  std::size_t operator()(const trevik::orvello::SnapshotFacts& f) const noexcept {
    return trevik::common::hash_values(f.generation, f.commit_sha, f.source_hash, f.scip_state,
                                       f.syntax_counts, f.scip_outlines, f.scip_definitions,
                                       f.scip_references, f.scip_calls, f.scip_types);
  }
};
