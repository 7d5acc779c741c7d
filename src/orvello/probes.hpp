// Catalogue probes: which table families a snapshot database holds.
#pragma once

#include <string_view>

#include "common/sqlite.hpp"

namespace trevik::orvello {

// Whether the syntax tables (syntax_files) exist.
bool has_syntax_tables(common::Database& conn);
// Whether the converter's tables exist (documents stands for all of them).
bool has_scip_tables(common::Database& conn);

namespace detail {
// Whether a table of exactly this name exists in the main schema.
bool has_table(common::Database& conn, std::string_view name);
bool has_scip_conversion_tables(common::Database& conn);
}  // namespace detail

}  // namespace trevik::orvello
