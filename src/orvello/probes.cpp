#include "orvello/probes.hpp"

namespace trevik::orvello {

namespace detail {

bool has_table(common::Database& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, name);
  return stmt.step();
}

bool has_scip_conversion_tables(common::Database& conn) { return has_table(conn, "documents"); }

}  // namespace detail

bool has_syntax_tables(common::Database& conn) { return detail::has_table(conn, "syntax_files"); }

bool has_scip_tables(common::Database& conn) { return detail::has_scip_conversion_tables(conn); }

}  // namespace trevik::orvello
