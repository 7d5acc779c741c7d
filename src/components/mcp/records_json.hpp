// JSON forms of the navigation records that the tools answer with: lower
// camel case keys, the records' fields in their order, optional location and
// outline fields left out when unset. Internal to the MCP component and its
// tests.
#pragma once

#include "common/json_writer.hpp"
#include "interfaces/models.hpp"
#include "query/records.hpp"

namespace trevik::mcp::detail {

common::JsonObject freshness_json(const query::FreshnessSnapshot& freshness);
common::JsonObject range_json(const models::Range& range);
common::JsonObject location_json(const models::Location& location);
common::JsonArray locations_json(const std::vector<models::Location>& locations);
common::JsonObject symbol_info_json(const models::SymbolInfo& info);
common::JsonObject coverage_json(const models::Coverage& coverage);
// The outline entry as the documentSymbols tool pages it: symbol,
// displayName, kind, range, and source and qualifiedName when set (the
// selection range, parent symbol and position encoding are left out; the
// page states the encoding once).
common::JsonObject compact_document_symbol_json(const models::DocumentSymbolEntry& entry);
// {"symbol": info, "location": location} of a call or type hierarchy entry.
template <class Entry>
common::JsonObject hierarchy_entry_json(const Entry& entry) {
  return {{"symbol", symbol_info_json(entry.symbol)}, {"location", location_json(entry.location)}};
}

}  // namespace trevik::mcp::detail
