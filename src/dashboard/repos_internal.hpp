// Registry lookups, repository rows and storage figures shared by the
// overview, detail, log, file and action handlers. Seen only by
// src/dashboard and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_writer.hpp"
#include "dashboard/handlers_internal.hpp"
#include "interfaces/registry.hpp"

namespace trevik::dashboard {

// Bytes one log request reads at most.
inline constexpr std::size_t LOG_CHUNK = 64000;
// Bytes of a file one source-slice request reads at most.
inline constexpr std::size_t SLICE_READ_LIMIT = 8 * 1024 * 1024;
// Files one file-list answer names at most.
inline constexpr std::size_t FILE_LIST_LIMIT = 20000;

// A query parameter read as a base-10 integer (blanks around it and a sign
// allowed); none when it is not one. Values beyond the 64-bit range saturate.
std::optional<std::int64_t> parse_query_int(const std::string& text);

// Whether the data directory holds "registry.db" (reads never create it).
bool registry_exists();

// The version shown in the overview.
std::string installed_version();

// Bytes of the regular files below `path`; 0 when it does not exist. A file
// that vanishes while it is measured is skipped.
std::int64_t dir_bytes(const std::filesystem::path& path);

// {"scip", "zoekt", "lance", "total"} bytes of one repository.
common::JsonObject storage_sizes(const std::string& slug);

// The registry row of `slug`, or DashboardError 404 "no such repo: <slug>".
registry::RegisteredRepo repo_entry_or_404(const std::string& slug);

// The 13-key repository row of one registry row.
common::JsonObject repo_row(const registry::RegisteredRepo& entry);

// The package-dependency graph as the registry database's two tables hold it,
// values exactly as stored. An edge points from the dependent package to its
// dependency.
struct GraphNode {
  common::JsonValue id, repo, name;
};
struct GraphEdge {
  common::JsonValue from, to;
};
struct GraphTables {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};
// Both tables through a read-only connection; empty when "registry.db" or
// either table is missing.
GraphTables graph_edges();

}  // namespace trevik::dashboard
