/*
 * Decides from a single step: a row means relationship data exists, no row means none.
 */
#include "orvello/relationship_probe.hpp"

namespace trevik::query {

bool relationship_data_present(common::Database& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM global_symbols WHERE relationships IS NOT NULL LIMIT 1");
  return stmt.step();
}

}  // namespace trevik::query
