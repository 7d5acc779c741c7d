// Reading the facts of a snapshot database: the trevik_snapshot row, or facts
// derived from the converter tables of a legacy snapshot (cached per file).
#pragma once

#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "orvello/schema.hpp"

namespace trevik::orvello {

// The snapshot's facts. Raises SnapshotCorruptionError for a facts row that
// cannot be trusted; a legacy snapshot passes on errors of the derivation.
SnapshotFacts read_snapshot_facts(common::Database& conn);

}  // namespace trevik::orvello
