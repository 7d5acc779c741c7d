// The SCIP outline of a file and the coverage record of the syntax route.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "interfaces/models.hpp"
#include "orvello/orvello.hpp"

namespace trevik::query::detail {

// Definitions of the file with an enclosing range (that range), then
// non-local definition occurrences of other symbols (the occurrence's range),
// one entry per symbol, stably sorted by start position.
std::vector<models::DocumentSymbolEntry> scip_document_symbols(common::Database& conn,
                                                               const std::string& path);

// The file's coverage state and reason with the snapshot-wide syntax counts.
models::Coverage coverage_from_facts(const std::optional<orvello::FileProviderCoverage>& file_row,
                                     const orvello::SnapshotFacts& facts);

}  // namespace trevik::query::detail
