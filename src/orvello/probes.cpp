#include "orvello/probes.hpp"

namespace trevik::orvello {

bool has_syntax_tables(common::Database& conn) { return common::table_exists(conn, "syntax_files"); }

bool has_scip_tables(common::Database& conn) { return common::table_exists(conn, "documents"); }

bool relationship_data_present(common::Database& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM global_symbols WHERE relationships IS NOT NULL LIMIT 1");
  return stmt.step();
}

}  // namespace trevik::orvello
