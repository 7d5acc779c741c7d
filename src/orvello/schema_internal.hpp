// Internals of the snapshot builder shared by its sources (and tests): the
// file states and the legacy-facts cache size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvello/schema.hpp"

namespace trevik::orvello::detail {

// The five file states, in the order of the counts and of syntax_counts.
inline constexpr std::array<std::string_view, 5> STATE_KEYS = {"parsed", "partial", "failed", "skipped",
                                                               "unsupported"};

inline constexpr std::size_t LEGACY_FACTS_CACHE_MAX_SIZE = 64;

// The field of `counts` that counts files in this state; null for a text that
// is not one of STATE_KEYS.
std::int64_t* state_count(CoverageCounts& counts, std::string_view state);

// The schema script from the index of syntax_symbols by name on: that index,
// the one by qualified name and then trevik_snapshot, and the statement
// dropping them. Rows go in between the two, and those indexes are built
// over them by sorting, which costs far less than updating them row by row
// in the random order of names; trevik_snapshot is created again after
// them, so that the schema lists every object with the script's own
// statement in the script's order. The index by file stays: rows go in
// file by file in path order, each file's declarations mostly by position,
// so it grows at its end, for less than its sort at the end would cost
// and while the rows are still being made rather than after.
const std::string& deferred_schema();
extern const char* const DROP_DEFERRED_SCHEMA;

}  // namespace trevik::orvello::detail
