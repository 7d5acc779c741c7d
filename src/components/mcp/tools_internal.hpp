// The tool functions behind the declaration table, with typed parameters.
// Internal to the MCP component and its tests; everyone else calls them
// through call_tool().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.hpp"
#include "query/records.hpp"
#include "symbols/symbols.hpp"

namespace trevik::mcp::detail {

// A capability refusal of a repository that no index run can give the data:
// its snapshot was built without a SCIP indexer for its languages, or with
// one that failed. The refusal's own fields stay; `note` says why its
// recovery cannot help and what answers instead.
class NotedCapabilityError : public query::CapabilityUnavailableError {
 public:
  NotedCapabilityError(const query::CapabilityUnavailableError& refusal, std::string note)
      : query::CapabilityUnavailableError({.capability = refusal.capability(),
                                           .message = refusal.what(),
                                           .reason = refusal.reason(),
                                           .recovery = refusal.recovery(),
                                           .freshness = refusal.freshness()}),
        note_(std::move(note)) {}
  const std::string& note() const noexcept { return note_; }

 private:
  std::string note_;
};

// A name that goToDefinition finds nothing for. The refusal's text stays;
// `note` says which names the index declares and what finds the others.
class NotedSymbolNotFoundError : public symbols::SymbolNotFoundError {
 public:
  NotedSymbolNotFoundError(const symbols::SymbolNotFoundError& refusal, std::string note)
      : symbols::SymbolNotFoundError(refusal.what(), refusal.cause(), refusal.type_name()),
        note_(std::move(note)) {}
  const std::string& note() const noexcept { return note_; }

 private:
  std::string note_;
};

// An ambiguity of goToDefinition with the parameter list that each
// candidate's declaration writes, where it can be read (query's
// written_parameter_lists): overloads are told apart by these alone.
class ParameterListedAmbiguity : public symbols::AmbiguousSymbolError {
 public:
  ParameterListedAmbiguity(const symbols::AmbiguousSymbolError& ambiguity,
                           std::vector<std::optional<std::string>> parameter_lists,
                           std::optional<std::string> first_language, bool none_defines = false,
                           std::vector<std::optional<std::string>> build_conditions = {})
      : symbols::AmbiguousSymbolError(ambiguity.query(), ambiguity.candidates(), ambiguity.total()),
        parameter_lists_(std::move(parameter_lists)),
        first_language_(std::move(first_language)),
        none_defines_(none_defines),
        build_conditions_(std::move(build_conditions)) {}
  const std::vector<std::optional<std::string>>& parameter_lists() const noexcept { return parameter_lists_; }
  // The language the first candidate's file was parsed in (a ".h" file may
  // be C++), when known.
  const std::optional<std::string>& first_language() const noexcept { return first_language_; }
  // Whether the candidates are C or C++ declarations that name the name
  // without defining it (prototypes, types without a body): candidates that
  // define a name leave those out, so then none of them defines it.
  bool none_defines() const noexcept { return none_defines_; }
  // Per candidate, the conditions under which Go builds its file, where
  // they are known (query::go_build_conditions); empty when not read.
  const std::vector<std::optional<std::string>>& build_conditions() const noexcept { return build_conditions_; }

 private:
  std::vector<std::optional<std::string>> parameter_lists_;
  std::optional<std::string> first_language_;
  bool none_defines_ = false;
  std::vector<std::optional<std::string>> build_conditions_;
};

// One page of a list of `total` items: [first, last), with the fields that
// say where the next page starts.
struct Page {
  std::int64_t first;
  std::int64_t last;
  std::int64_t total;

  // The items [first, last) rendered by `render(index)`.
  template <class Render>
  common::JsonArray items(Render render) const {
    common::JsonArray list;
    list.reserve(static_cast<std::size_t>(last - first));
    for (std::int64_t i = first; i < last; ++i) list.emplace_back(render(static_cast<std::size_t>(i)));
    return list;
  }
  // {"total", "offset", "truncated", "more", "nextOffset"}.
  common::JsonObject fields() const {
    return {{"total", total},
            {"offset", first},
            {"truncated", last < total},
            {"more", total - last},
            {"nextOffset", last < total ? common::JsonValue(last) : common::JsonValue()}};
  }
};

// Refuses (ToolArgumentError) a negative offset or a limit below 1.
void check_page(std::int64_t offset, std::int64_t limit);
// The page of `limit` items from `offset` (cut to the list) of `size` items.
Page page_of(std::size_t size, std::int64_t offset, std::int64_t limit);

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
