// Reading the facts of a snapshot database: the trevik_snapshot row, or facts
// derived from the converter tables of a legacy snapshot (cached per file).
#pragma once

#include <string>
#include <vector>

#include "common/lru.hpp"
#include "common/sqlite.hpp"
#include "orvello/schema.hpp"

namespace trevik::orvello {

// The snapshot's facts. Raises SnapshotCorruptionError for a facts row that
// cannot be trusted; a legacy snapshot passes on errors of the derivation.
SnapshotFacts read_snapshot_facts(common::Database& conn);

namespace detail {

SnapshotFacts read_new_format_facts(common::Database& conn);
SnapshotFacts legacy_snapshot_facts(common::Database& conn);
// Parses a syntax_counts text; raises std::exception subclasses on bad input.
CoverageCounts parse_syntax_counts(const std::string& text);

// Process-wide cache of legacy facts by database file path.
using LegacyFactsCache = common::LockedLru<std::string, SnapshotFacts>;
LegacyFactsCache& legacy_facts_cache();

}  // namespace detail

}  // namespace trevik::orvello
