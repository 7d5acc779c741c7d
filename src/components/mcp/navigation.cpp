// The five navigation tools: query-service answers as JSON objects.
#include <algorithm>

#include "components/mcp/records_json.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/mcp.hpp"
#include "query/service.hpp"

namespace trevik::mcp::detail {

namespace {

// One page of a list of `total` items: [first, last) with the fields that say
// where the next page starts.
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
  common::JsonObject fields() const {
    return {{"total", total},
            {"offset", first},
            {"truncated", last < total},
            {"more", total - last},
            {"nextOffset", last < total ? common::JsonValue(last) : common::JsonValue()}};
  }
};

void check_page(std::int64_t offset, std::int64_t limit) {
  if (offset < 0) throw ToolArgumentError("parameter 'offset' must be at least 0");
  if (limit < 1) throw ToolArgumentError("parameter 'limit' must be at least 1");
}

Page page_of(std::size_t size, std::int64_t offset, std::int64_t limit) {
  const auto total = static_cast<std::int64_t>(size);
  const std::int64_t first = std::min(offset, total);
  return {first, first + std::min(limit, total - first), total};
}

}  // namespace

common::JsonValue document_symbols(const std::string& repo, const std::string& path, std::int64_t offset,
                                   std::int64_t limit) {
  check_page(offset, limit);
  const auto result = service().get_document_symbols(repo, path);
  common::JsonValue entries;
  common::JsonObject page;
  if (result.entries) {
    // One page of compact entries: a large file's whole outline would not fit
    // what an agent reads at once.
    const Page range = page_of(result.entries->size(), offset, limit);
    std::optional<std::string> encoding;
    entries = range.items([&](std::size_t i) {
      const auto& entry = (*result.entries)[i];
      if (entry.positionEncoding) encoding = entry.positionEncoding;
      return compact_document_symbol_json(entry);
    });
    page = range.fields();
    page.emplace_back("positionEncoding", encoding);
  }
  common::JsonObject out{
      {"repo", repo},
      {"path", path},
      {"entries", std::move(entries)},
  };
  for (auto& field : page) out.push_back(std::move(field));
  out.emplace_back("error", result.error);
  out.emplace_back(
      "coverage", result.coverage ? common::JsonValue(coverage_json(*result.coverage)) : common::JsonValue());
  out.emplace_back("freshness", freshness_json(result.freshness));
  return out;
}

namespace {

common::JsonValue symbol_locations(const std::string& repo, const query::SymbolLocationsResult& result) {
  return common::JsonObject{
      {"repo", repo},
      {"symbol", result.symbol},
      {"locations", locations_json(result.locations)},
      {"freshness", freshness_json(result.freshness)},
  };
}

template <class Entry>
common::JsonArray entries_json(const std::vector<Entry>& entries) {
  common::JsonArray out;
  out.reserve(entries.size());
  for (const auto& entry : entries) out.emplace_back(hierarchy_entry_json(entry));
  return out;
}

}  // namespace

common::JsonValue go_to_definition(const std::string& repo, const std::string& symbol) {
  return symbol_locations(repo, service().resolve_definition(repo, symbol));
}

common::JsonValue find_references(const std::string& repo, const std::string& symbol, std::int64_t offset,
                                  std::int64_t limit) {
  check_page(offset, limit);
  const auto result = service().find_references(repo, symbol);
  // A widely used symbol has thousands of references: they come in pages.
  const Page range = page_of(result.locations.size(), offset, limit);
  common::JsonObject out{
      {"repo", repo},
      {"symbol", result.symbol},
      {"locations", range.items([&](std::size_t i) { return location_json(result.locations[i]); })},
  };
  for (auto& field : range.fields()) out.push_back(std::move(field));
  out.emplace_back("freshness", freshness_json(result.freshness));
  return out;
}

common::JsonValue call_hierarchy(const std::string& repo, const std::string& symbol) {
  const auto result = service().call_hierarchy(repo, symbol);
  return common::JsonObject{
      {"repo", repo},
      {"symbol", result.symbol},
      {"incoming", entries_json(result.incoming)},
      {"outgoing", entries_json(result.outgoing)},
      {"freshness", freshness_json(result.freshness)},
  };
}

common::JsonValue type_hierarchy(const std::string& repo, const std::string& symbol) {
  const auto result = service().type_hierarchy(repo, symbol);
  return common::JsonObject{
      {"repo", repo},
      {"symbol", result.symbol},
      {"supertypes", entries_json(result.supertypes)},
      {"subtypes", entries_json(result.subtypes)},
      {"freshness", freshness_json(result.freshness)},
  };
}

}  // namespace trevik::mcp::detail
