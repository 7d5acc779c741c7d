/*
 * Yes-or-no probes of a snapshot database; the ones with their own SQL settle the answer from the
 * first row.
 */
#include "orvello/probes.hpp"

namespace trevik::orvello {

bool has_syntax_tables(common::Database& conn) { return common::table_exists(conn, "syntax_files"); }

bool has_scip_tables(common::Database& conn) { return common::table_exists(conn, "documents"); }

bool relationship_data_present(common::Database& conn) {
  auto stmt = conn.prepare("SELECT 1 FROM global_symbols WHERE relationships IS NOT NULL LIMIT 1");
  return stmt.step();
}

bool passes_quick_check(common::Database& conn) {
  // The argument 1 stops the check at the first error found.
  auto check = conn.prepare("PRAGMA quick_check(1)");
  return check.step() && check.column_text(0) == "ok";
}

}  // namespace trevik::orvello
