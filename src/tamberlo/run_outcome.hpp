// What an index run concludes from its stages' results: the SCIP state of
// the snapshot's facts row, the SCIP stage record, the final status and its
// reason, and the one notice on stderr. Pure functions of the run's values.
//
// Threads: any. Errors: none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "interfaces/registry.hpp"
#include "tamberlo/scip_stage.hpp"

namespace trevik::tamberlo::detail {

// The values of one run that the decisions read.
struct RunResults {
  std::optional<ScipAttempt> attempt = std::nullopt;  // none: no attempt was made
  bool suppressed = false;
  bool scip_enabled = true;
  bool scip_supported = false;
  bool syntax_gap = false;
  bool has_nav = false;
  // The stored SCIP state and failure reason of the slug's row before the run.
  bool had_row = false;
  std::optional<std::string> stored_scip_state = std::nullopt;
  std::optional<std::string> stored_failure_reason = std::nullopt;
  // The language chosen with --language (or kept from an earlier run) when
  // the repository tracks no file of it.
  std::optional<std::string> override_without_files = std::nullopt;
};

// The facts row's SCIP state for a syntax-only snapshot.
std::string syntax_only_scip_state(const RunResults& run);
// The stage record of the final registry write; none keeps the stored one.
std::optional<registry::ScipStageFields> scip_stage_record(const RunResults& run, const std::string& sha);
// "degraded", "partial" or "indexed".
std::string final_status(const RunResults& run);
// The degraded status's reason; none for any other status.
std::optional<std::string> status_reason(const RunResults& run, const std::string& status);
// The one line (without its LF) that the run prints, or none.
std::optional<std::string> run_notice(const RunResults& run, const std::string& slug,
                                      const std::filesystem::path& repo_path);

}  // namespace trevik::tamberlo::detail
