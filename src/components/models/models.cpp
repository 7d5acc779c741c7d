#include "components/models/models.hpp"

#include "common/hash.hpp"

namespace trevik::models {

std::string_view to_string(Freshness freshness) {
  switch (freshness) {
    case Freshness::FRESH:
      return "fresh";
    case Freshness::STALE:
      return "stale";
    case Freshness::UNKNOWN:
      break;
  }
  return "unknown";
}

namespace {

template <class T>
std::size_t hash_optional(const std::optional<T>& value) {
  return value ? std::hash<T>{}(*value) : 0x51ed27u;
}

}  // namespace
}  // namespace trevik::models

std::size_t std::hash<trevik::models::Position>::operator()(
    const trevik::models::Position& p) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(p.line);
  trevik::common::hash_combine(seed, std::hash<std::int64_t>{}(p.character));
  return seed;
}

std::size_t std::hash<trevik::models::Range>::operator()(
    const trevik::models::Range& r) const noexcept {
  std::size_t seed = std::hash<trevik::models::Position>{}(r.start);
  trevik::common::hash_combine(seed, std::hash<trevik::models::Position>{}(r.end));
  return seed;
}

std::size_t std::hash<trevik::models::Location>::operator()(
    const trevik::models::Location& l) const noexcept {
  std::size_t seed = std::hash<std::string>{}(l.path);
  trevik::common::hash_combine(seed, std::hash<trevik::models::Range>{}(l.range));
  trevik::common::hash_combine(seed, trevik::models::hash_optional(l.source));
  trevik::common::hash_combine(seed, trevik::models::hash_optional(l.positionEncoding));
  return seed;
}
