// Navigation result records: positions, ranges, locations, symbol info,
// hierarchy entries, outline entries, per-file coverage and freshness.
// Plain immutable values, built with designated initialisers and compared
// field by field; Position, Range and Location are hashable so that they can
// sit inside map keys. Implemented (to_string, hashes) by
// src/components/models. Threads: values, safe to share once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trevik::models {

// Zero-based line and character, passed through as stored.
struct Position {
  std::int64_t line = 0;
  std::int64_t character = 0;
  bool operator==(const Position&) const = default;
};

struct Range {
  Position start{};
  Position end{};
  bool operator==(const Range&) const = default;
};

// A place in a repository-relative file. Syntax answers set `source`
// ("tree-sitter") and `positionEncoding` ("utf-8"); SCIP answers leave both
// unset.
struct Location {
  std::string path{};
  Range range{};
  std::optional<std::string> source{};
  std::optional<std::string> positionEncoding{};
  bool operator==(const Location&) const = default;
};

struct SymbolInfo {
  std::string symbol{};
  std::optional<std::string> displayName{};
  std::optional<std::string> kind{};
  bool operator==(const SymbolInfo&) const = default;
};

struct CallHierarchyEntry {
  SymbolInfo symbol{};
  Location location{};
  bool operator==(const CallHierarchyEntry&) const = default;
};

struct TypeHierarchyEntry {
  SymbolInfo symbol{};
  Location location{};
  bool operator==(const TypeHierarchyEntry&) const = default;
};

// One outline entry. SCIP entries fill the first four fields; syntax entries
// fill all nine.
struct DocumentSymbolEntry {
  std::string symbol{};
  std::optional<std::string> displayName{};
  std::optional<std::string> kind{};
  Range range{};
  std::optional<std::string> source{};
  std::optional<Range> selectionRange{};
  std::optional<std::string> positionEncoding{};
  std::optional<std::string> qualifiedName{};
  std::optional<std::string> parentSymbol{};
  bool operator==(const DocumentSymbolEntry&) const = default;
};

// Syntax coverage of one file: its state ("complete", "partial",
// "unsupported" or "not-indexed"), its recorded reason and the snapshot-wide
// file counts per syntax state.
struct Coverage {
  std::string state{};
  std::optional<std::string> reason{};
  std::int64_t parsed = 0;
  std::int64_t partial = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t unsupported = 0;
  bool operator==(const Coverage&) const = default;
};

enum class Freshness { FRESH, STALE, UNKNOWN };

// Text value of a freshness member: "fresh", "stale" or "unknown".
std::string_view to_string(Freshness freshness);

}  // namespace trevik::models

template <>
struct std::hash<trevik::models::Position> {
  std::size_t operator()(const trevik::models::Position& p) const noexcept;
};
template <>
struct std::hash<trevik::models::Range> {
  std::size_t operator()(const trevik::models::Range& r) const noexcept;
};
template <>
struct std::hash<trevik::models::Location> {
  std::size_t operator()(const trevik::models::Location& l) const noexcept;
};
