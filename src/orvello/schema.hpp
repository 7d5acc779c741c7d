// Constants and table schema of the syntax snapshot, and the per-state file
// counts that the build report and the snapshot facts both carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/hash.hpp"

namespace trevik::orvello {

// Largest file size in bytes admitted as a syntax candidate.
inline constexpr std::int64_t MAX_SOURCE_BYTES = 1048576;
// Value written to trevik_snapshot.format_version.
inline constexpr std::int64_t FORMAT_VERSION = 1;

// Six statements creating syntax_files, syntax_symbols, their three indexes
// and trevik_snapshot. None of them tests for existing objects.
extern const std::string SYNTAX_SCHEMA;

// The 18 columns of syntax_symbols in table order, joined by ", ".
extern const std::string SYNTAX_SYMBOL_COLUMNS;

// Number of in-scope files per state.
struct CoverageCounts {
  std::int64_t parsed = 0;
  std::int64_t partial = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t unsupported = 0;

  bool operator==(const CoverageCounts&) const = default;
};

}  // namespace trevik::orvello

template <>
struct std::hash<trevik::orvello::CoverageCounts> {
  std::size_t operator()(const trevik::orvello::CoverageCounts& c) const noexcept {
    return trevik::common::hash_values(c.parsed, c.partial, c.failed, c.skipped, c.unsupported);
  }
};
