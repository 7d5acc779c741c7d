#include "components/mcp/records_json.hpp"

#include "common/time.hpp"

namespace trevik::mcp::detail {

common::JsonObject freshness_json(const query::FreshnessSnapshot& freshness) {
  return {
      {"commit", freshness.commit},
      {"generatedAt", freshness.generated_at ? common::JsonValue(common::format_datetime(*freshness.generated_at))
                                             : common::JsonValue()},
      {"stale", freshness.stale},
      {"freshness", models::to_string(freshness.freshness)},
      {"checkedAt", common::format_iso8601(freshness.checked_at)},
      {"generation", freshness.generation},
  };
}

common::JsonObject range_json(const models::Range& range) {
  return {
      {"start", common::JsonObject{{"line", range.start.line}, {"character", range.start.character}}},
      {"end", common::JsonObject{{"line", range.end.line}, {"character", range.end.character}}},
  };
}

common::JsonObject location_json(const models::Location& location) {
  common::JsonObject out{{"path", location.path}, {"range", range_json(location.range)}};
  if (location.source) out.emplace_back("source", *location.source);
  if (location.positionEncoding) out.emplace_back("positionEncoding", *location.positionEncoding);
  return out;
}

common::JsonArray locations_json(const std::vector<models::Location>& locations) {
  common::JsonArray out;
  out.reserve(locations.size());
  for (const auto& location : locations) out.emplace_back(location_json(location));
  return out;
}

common::JsonObject symbol_info_json(const models::SymbolInfo& info) {
  return {{"symbol", info.symbol}, {"displayName", info.displayName}, {"kind", info.kind}};
}

common::JsonObject coverage_json(const models::Coverage& coverage) {
  return {
      {"state", coverage.state},     {"reason", coverage.reason},   {"parsed", coverage.parsed},
      {"partial", coverage.partial}, {"failed", coverage.failed},   {"skipped", coverage.skipped},
      {"unsupported", coverage.unsupported},
  };
}

common::JsonObject document_symbol_json(const models::DocumentSymbolEntry& entry) {
  common::JsonObject out{
      {"symbol", entry.symbol},
      {"displayName", entry.displayName},
      {"kind", entry.kind},
      {"range", range_json(entry.range)},
  };
  if (entry.source) out.emplace_back("source", *entry.source);
  if (entry.selectionRange) out.emplace_back("selectionRange", range_json(*entry.selectionRange));
  if (entry.positionEncoding) out.emplace_back("positionEncoding", *entry.positionEncoding);
  if (entry.qualifiedName) out.emplace_back("qualifiedName", *entry.qualifiedName);
  if (entry.parentSymbol) out.emplace_back("parentSymbol", *entry.parentSymbol);
  return out;
}

}  // namespace trevik::mcp::detail
