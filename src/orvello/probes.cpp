#include "orvello/probes.hpp"

namespace trevik::orvello {

bool has_syntax_tables(common::Database& conn) { return common::table_exists(conn, "syntax_files"); }

bool has_scip_tables(common::Database& conn) { return common::table_exists(conn, "documents"); }

}  // namespace trevik::orvello
