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

}  // namespace trevik::orvello
