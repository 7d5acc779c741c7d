#include "query/candidates.hpp"

#include <algorithm>
#include <tuple>

#include "orvello/orvello.hpp"
#include "query/occurrences.hpp"
#include "query/syntax_records.hpp"

namespace trevik::query {

std::optional<models::Location> first_definition(common::Database& conn, const std::string& symbol) {
  std::vector<models::Location> locations = detail::definition_locations(conn, symbol);
  if (locations.empty()) return std::nullopt;
  return *std::min_element(locations.begin(), locations.end(),
                           [](const models::Location& a, const models::Location& b) {
                             return std::tie(a.path, a.range.start.line, a.range.start.character) <
                                    std::tie(b.path, b.range.start.line, b.range.start.character);
                           });
}

std::vector<symbols::Candidate> genuine_scip_candidates(common::Database& conn, const std::string& query) {
  auto map = symbols::name_map(conn);
  auto matches = symbols::dotted_suffix_matches(*map, query, {.case_sensitive = true});
  std::vector<symbols::Candidate> result;
  for (const auto& match : matches) {
    auto location = first_definition(conn, match.symbol);
    if (!location) continue;
    result.push_back(symbols::Candidate{.symbol = match.symbol,
                                        .dotted_path = match.dotted_path,
                                        .kind = match.kind,
                                        .source = "scip",
                                        .location = std::move(location)});
  }
  return result;
}

std::vector<symbols::Candidate> syntax_candidates(common::Database& conn, const std::string& query) {
  std::vector<symbols::Candidate> result;
  for (const auto& sym : orvello::find_syntax_symbols(conn, query, {.uncovered_only = true})) {
    result.push_back(symbols::Candidate{.symbol = sym.symbol,
                                        .dotted_path = sym.qualified_name,
                                        .kind = sym.kind,
                                        .source = detail::SYNTAX_SOURCE,
                                        .location = detail::syntax_location(sym)});
  }
  return result;
}

}  // namespace trevik::query
