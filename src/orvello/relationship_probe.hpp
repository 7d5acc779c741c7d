// Whether any SCIP symbol of a snapshot carries relationship data. Part of the
// query layer's interface; it lives here because the snapshot builder needs it
// at finalisation and the query library links this one.
#pragma once

#include "common/sqlite.hpp"

namespace trevik::query {

// True when at least one global_symbols row has a non-null relationships value.
// A database without global_symbols fails with the database error.
bool relationship_data_present(common::Database& conn);

}  // namespace trevik::query
