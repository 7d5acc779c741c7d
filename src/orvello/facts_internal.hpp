// Internals of reading snapshot facts: the two formats and the process-wide
// cache of legacy facts (a common::LockedLru, safe from any thread).
// Seen only by src/orvello and its tests.
#pragma once

#include <string>

#include "common/lru.hpp"
#include "common/sqlite.hpp"
#include "orvello/facts.hpp"

namespace trevik::orvello::detail {

SnapshotFacts read_new_format_facts(common::Database& conn);
SnapshotFacts legacy_snapshot_facts(common::Database& conn);
// Parses a syntax_counts text; raises std::exception subclasses on bad input.
CoverageCounts parse_syntax_counts(const std::string& text);

// Process-wide cache of legacy facts by database file path.
using LegacyFactsCache = common::LockedLru<std::string, SnapshotFacts>;
LegacyFactsCache& legacy_facts_cache();

}  // namespace trevik::orvello::detail
