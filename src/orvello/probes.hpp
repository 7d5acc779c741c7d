// Catalogue probes: which table families a snapshot database holds (tables
// of the main schema only; attached databases and views do not count).
// Threads: as the connection allows. Errors: database errors pass through.
#pragma once

#include "common/sqlite.hpp"

namespace trevik::orvello {

// Whether the syntax tables (syntax_files) exist.
bool has_syntax_tables(common::Database& conn);
// Whether the converter's tables exist (documents stands for all of them).
bool has_scip_tables(common::Database& conn);
// True when at least one global_symbols row has a non-null relationships
// value (type hierarchies can be answered). A database without
// global_symbols fails with the database error.
bool relationship_data_present(common::Database& conn);
// Whether SQLite's quick check finds the database sound (a copy is checked
// before it is used).
bool passes_quick_check(common::Database& conn);

}  // namespace trevik::orvello
