/*
 * Derives the stored SCIP state, the stage record, the status with its reason and the printed
 * notice from one filled RunResults. The functions share no other state and change nothing, so the
 * only order that matters is final_status before status_reason, which takes the status as an
 * argument. For the state and the stage record, an attempt that was made outranks the enabled,
 * supported and suppressed flags.
 */
#include "tamberlo/run_outcome.hpp"

namespace trevik::tamberlo::detail {
namespace {

std::string or_none(const std::optional<std::string>& value) { return value.value_or("None"); }

// False also when no attempt was made. An available attempt without navigation data is not a
// failure, which leaves it to the partial status.
bool attempt_failed(const RunResults& run) {
  return run.attempt &&
         (run.attempt->state == registry::SCIP_FAILED || run.attempt->state == registry::SCIP_UNAVAILABLE);
}

}  // namespace

std::string syntax_only_scip_state(const RunResults& run) {
  if (run.attempt) return run.attempt->state;
  if (!run.scip_enabled) return registry::SCIP_DISABLED;
  // A suppressed run repeats the stored state, so a row holding "failed" stays "failed"; with no
  // row or an empty state the result is unsupported.
  if (run.suppressed && run.had_row && run.stored_scip_state && !run.stored_scip_state->empty())
    return *run.stored_scip_state;
  return registry::SCIP_UNSUPPORTED;
}

std::optional<registry::ScipStageFields> scip_stage_record(const RunResults& run, const std::string& sha) {
  if (run.attempt) {
    if (run.attempt->state == registry::SCIP_AVAILABLE)
      return registry::ScipStageFields{.state = run.attempt->state};
    return registry::ScipStageFields{.state = run.attempt->state,
                                     .failure_reason = run.attempt->reason,
                                     .failure_stderr = run.attempt->stderr_text,
                                     .failed_at_sha = sha};
  }
  // Tested before support, so a run with both flags false records disabled.
  if (!run.scip_enabled) return registry::ScipStageFields{.state = registry::SCIP_DISABLED};
  if (!run.scip_supported) return registry::ScipStageFields{.state = registry::SCIP_UNSUPPORTED};
  return std::nullopt;  // suppressed: the stored record stays
}

std::string final_status(const RunResults& run) {
  if (attempt_failed(run) || run.suppressed) return registry::DEGRADED_STATUS;
  // Reached only when nothing degraded the run. Missing navigation counts only after an attempt: a
  // syntax-only run without a gap is indexed even though has_nav is false.
  if (run.syntax_gap || (run.attempt && !run.has_nav)) return registry::PARTIAL_STATUS;
  return registry::INDEXED_STATUS;
}

std::optional<std::string> status_reason(const RunResults& run, const std::string& status) {
  if (status != registry::DEGRADED_STATUS) return std::nullopt;
  // This run's own reason wins; the stored one serves a suppressed run, which made no attempt.
  if (run.attempt) return run.attempt->reason;
  return run.had_row ? run.stored_failure_reason : std::nullopt;
}

std::optional<std::string> run_notice(const RunResults& run, const std::string& slug,
                                      const std::filesystem::path& repo_path) {
  if (run.suppressed && run.had_row)
    return "note: " + slug + ": SCIP skipped — the previous attempt (" + or_none(run.stored_scip_state) +
           ") failed at this commit (" + or_none(run.stored_failure_reason) +
           "). Syntax and search were refreshed; force a SCIP retry with: trevik index " +
           repo_path.string() + " --scip";
  if (run.attempt && run.attempt->state != registry::SCIP_AVAILABLE) {
    std::string reason = or_none(run.attempt->reason);
    // The ends_with test also keeps pop_back off an empty string.
    if (reason.ends_with('.')) reason.pop_back();  // the sentence's own full stop follows
    return "warning: " + slug + ": SCIP enrichment " + run.attempt->state + " — " + reason +
           ". The syntax baseline and search were still published (exit-0 degraded).";
  }
  // The indexer of a forced language that has no file here finds nothing
  // to index: that, not the indexer or scip, is what to mend.
  if (run.attempt && !run.has_nav && run.override_without_files)
    return "warning: " + slug + ": no tracked file is " + *run.override_without_files +
           ", the SCIP language chosen with --language (kept for later runs), so SCIP added no navigation "
           "data; the syntax baseline and search were published. Index again with the repository's own "
           "--language, or with --no-scip.";
  if (run.attempt && !run.has_nav)
    return "warning: " + slug +
           " published with symbols but no navigable positions (chunks/mentions empty) — per-file navigation "
           "will "
           "return no results. Check that the indexer emits occurrence ranges and that scip is >= v0.9.0.";
  // A syntax gap alone gives the partial status but prints nothing.
  return std::nullopt;
}

}  // namespace trevik::tamberlo::detail
