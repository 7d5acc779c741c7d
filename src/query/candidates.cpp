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

namespace {

symbols::Candidate syntax_candidate(syntax::SyntaxSymbol&& sym) {
  models::Location location = detail::syntax_location(sym);
  return symbols::Candidate{.symbol = std::move(sym.symbol),
                            .dotted_path = std::move(sym.qualified_name),
                            .kind = sym.kind,
                            .source = std::string(detail::SYNTAX_SOURCE),
                            .location = std::move(location)};
}

}  // namespace

std::vector<symbols::Candidate> syntax_candidates(common::Database& conn, const std::string& query) {
  std::vector<symbols::Candidate> result;
  for (auto& sym : orvello::find_syntax_symbols(conn, query, {.uncovered_only = true})) {
    result.push_back(syntax_candidate(std::move(sym)));
  }
  return result;
}

RankedCandidates ranked_definition_candidates(common::Database& conn, const std::string& query,
                                              bool with_scip, std::size_t limit, bool plain_names) {
  std::vector<symbols::Candidate> scip;
  if (with_scip && !plain_names) scip = genuine_scip_candidates(conn, query);
  const std::vector<orvello::SyntaxMatch> syntax =
      orvello::find_syntax_matches(conn, query, {.uncovered_only = true, .plain_names = plain_names});
  RankedCandidates ranked{.total = scip.size() + syntax.size()};
  const auto dotted_path = [&](std::size_t i) -> const std::string& {
    return i < scip.size() ? scip[i].dotted_path : syntax[i - scip.size()].qualified_name;
  };
  // A stable sort by dotted path cut to `limit`: the first `limit` by
  // (dotted path, position).
  std::vector<std::size_t> order(ranked.total);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t kept = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      const int by_path = dotted_path(a).compare(dotted_path(b));
                      return by_path != 0 ? by_path < 0 : a < b;
                    });
  std::vector<std::int64_t> rows;
  for (std::size_t k = 0; k < kept; ++k) {
    if (order[k] >= scip.size()) rows.push_back(syntax[order[k] - scip.size()].rowid);
  }
  auto declarations = orvello::syntax_symbols_at(conn, rows);
  for (std::size_t k = 0, row = 0; k < kept; ++k) {
    const std::size_t i = order[k];
    if (i < scip.size()) {
      ranked.first.push_back(std::move(scip[i]));
      continue;
    }
    auto& sym = declarations[row++];
    // A published snapshot never changes under its connection.
    if (!sym) throw common::Error("a matched declaration's row is gone from the snapshot");
    ranked.first.push_back(syntax_candidate(std::move(*sym)));
  }
  return ranked;
}

}  // namespace trevik::query
