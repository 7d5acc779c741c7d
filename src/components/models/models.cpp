/*
 * Turns a Freshness into its text and hashes Position, Range and Location by passing their fields
 * to common::hash_values, a Range handing on its two ends and a Location its range whole.
 */
#include "interfaces/models.hpp"

#include "common/hash.hpp"

namespace trevik::models {

std::string_view to_string(Freshness freshness) {
  switch (freshness) {
    case Freshness::FRESH: return "fresh";
    case Freshness::STALE: return "stale";
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumerators.
    case Freshness::UNKNOWN: break;
  }
  return "unknown";
}

}  // namespace trevik::models

std::size_t std::hash<trevik::models::Position>::operator()(
    const trevik::models::Position& p) const noexcept {
  return trevik::common::hash_values(p.line, p.character);
}

std::size_t std::hash<trevik::models::Range>::operator()(const trevik::models::Range& r) const noexcept {
  return trevik::common::hash_values(r.start, r.end);
}

std::size_t std::hash<trevik::models::Location>::operator()(
    const trevik::models::Location& l) const noexcept {
  // Hash only fields that equality compares, or equal locations could get different hashes and be
  // missed in a lookup.
  return trevik::common::hash_values(l.path, l.range, l.source, l.positionEncoding);
}
