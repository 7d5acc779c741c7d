// Definition candidates for a bare or dotted name: genuine SCIP definitions
// and syntax declarations of files without SCIP definition coverage. The two
// lists never describe the same declaration.
#pragma once

#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "symbols/symbols.hpp"

namespace trevik::query::detail {

// SCIP symbols matching `query` by dotted suffix that have at least one
// definition occurrence; each located at its first definition by (path,
// start line, start character). Needs the converter's tables.
std::vector<symbols::Candidate> genuine_scip_candidates(common::Database& conn,
                                                        const std::string& query);

// Syntax declarations matching `query` in files whose scip_definition is 0,
// located at their identifiers. Needs the syntax tables.
std::vector<symbols::Candidate> syntax_candidates(common::Database& conn,
                                                  const std::string& query);

}  // namespace trevik::query::detail
