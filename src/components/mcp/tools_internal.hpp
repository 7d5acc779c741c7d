// The tool functions behind the declaration table, with typed parameters.
// Internal to the MCP component and its tests; everyone else calls them
// through call_tool().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_writer.hpp"

namespace trevik::mcp::detail {

// One page of the outline: `limit` entries from `offset` (both checked).
common::JsonValue document_symbols(const std::string& repo, const std::string& path, std::int64_t offset,
                                   std::int64_t limit);
common::JsonValue go_to_definition(const std::string& repo, const std::string& symbol);
// One page of the references: `limit` locations from `offset` (both checked).
common::JsonValue find_references(const std::string& repo, const std::string& symbol, std::int64_t offset,
                                  std::int64_t limit);
// Both lists paged alike: `limit` entries of each from `offset` (both checked).
common::JsonValue call_hierarchy(const std::string& repo, const std::string& symbol, std::int64_t offset,
                                 std::int64_t limit);
common::JsonValue type_hierarchy(const std::string& repo, const std::string& symbol);
// One page of the hits zoekt answered: `limit` from `offset` (both checked).
common::JsonValue search_code(const std::string& query, const std::optional<std::string>& repo,
                              std::int64_t offset, std::int64_t limit);
common::JsonValue semantic_search_tool(const std::string& repo, const std::string& query, std::int64_t limit);
common::JsonValue blast_radius_tool(const std::string& repo, const std::string& symbol_or_package);
common::JsonValue index_repo_tool(const std::string& repo_path, std::optional<bool> scip);

}  // namespace trevik::mcp::detail

namespace trevik::mcp::detail {
// {"trackedFiles", "documents", ...}: what the running zoekt server holds for
// the slug against the tracked files of the indexed commit.
common::JsonValue search_coverage(const std::string& slug, std::optional<std::int64_t> tracked_files);
}  // namespace trevik::mcp::detail
