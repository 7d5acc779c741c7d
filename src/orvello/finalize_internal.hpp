// Internals of finalisation: the SCIP capability facts and the syntax counts.
// Seen only by src/orvello and its tests.
#pragma once

#include <set>
#include <string>

#include "common/sqlite.hpp"
#include "orvello/finalize.hpp"

namespace trevik::orvello::detail {

struct CapabilityFacts {
  std::set<std::string> outline_paths;
  std::set<std::string> definition_paths;
  bool has_references = false;
  bool has_calls = false;
  bool has_types = false;
  bool operator==(const CapabilityFacts&) const = default;
};

// What the converter tables of this database can answer; reads only.
CapabilityFacts scip_capability_facts(common::Database& conn);

// In-scope syntax_files rows per state, and whether any row has a SCIP flag
// set, in one pass over the rows; reads only.
struct SyntaxFilesSurvey {
  CoverageCounts counts;
  bool scip_flagged = false;
};
SyntaxFilesSurvey survey_syntax_files(common::Database& conn);

// The syntax_counts text: {"parsed": 1, "partial": 0, ...}.
std::string counts_json(const CoverageCounts& counts);

}  // namespace trevik::orvello::detail
