// The five navigation tools: query-service answers as JSON objects.
#include "components/mcp/records_json.hpp"
#include "components/mcp/tools_internal.hpp"
#include "interfaces/mcp.hpp"
#include "query/service.hpp"

namespace trevik::mcp::detail {

common::JsonValue document_symbols(const std::string& repo, const std::string& path) {
  const auto result = service().get_document_symbols(repo, path);
  common::JsonValue entries;
  if (result.entries) {
    common::JsonArray list;
    list.reserve(result.entries->size());
    for (const auto& entry : *result.entries) list.emplace_back(document_symbol_json(entry));
    entries = std::move(list);
  }
  return common::JsonObject{
      {"repo", repo},
      {"path", path},
      {"entries", std::move(entries)},
      {"error", result.error},
      {"coverage", result.coverage ? common::JsonValue(coverage_json(*result.coverage)) : common::JsonValue()},
      {"freshness", freshness_json(result.freshness)},
  };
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

common::JsonValue find_references(const std::string& repo, const std::string& symbol) {
  return symbol_locations(repo, service().find_references(repo, symbol));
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
