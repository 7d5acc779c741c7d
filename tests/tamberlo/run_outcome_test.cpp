/*
 * Checks how the results of one indexing run become what is stored and what the user is told. A
 * single table feeds each set of run results to five functions, so status, reason, stage record,
 * snapshot state and notice are compared for the same run and can't drift apart. The status is
 * computed first and then passed on to obtain the reason. No registry or indexer is involved: the
 * inputs are plain values and the outputs are compared whole, including the full text of the
 * notices.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tamberlo/run_outcome.hpp"

namespace trevik::tamberlo::detail {
namespace {

// Mirrors the two shapes an attempt can take: a usable one has a database path and no reason, any
// other has a reason and the full error text. The reason contains the state, so "failed" gives
// "why it failed" and a mixed-up case shows in the output.
ScipAttempt attempt(const std::string& state) {
  if (state == "available") return {.state = state, .db_path = "/scratch/index.db"};
  return {.state = state, .reason = "why it " + state, .stderr_text = "full\ntext"};
}

TEST(RunOutcome, StatusStageRecordFactsAndNoticeFollowTheRunsResults) {
  const std::string sha = "c0ffee";
  using Stage = std::optional<registry::ScipStageFields>;
  // Cases combine conditions where precedence matters. A failed attempt with a syntax gap is
  // "degraded", whereas the gap alone gives "partial"; a usable attempt without positions is
  // "partial" as well.
  const struct {
    const char* label;
    RunResults run;
    std::string status;
    // Present only for "degraded" runs. It comes from the attempt or, when SCIP was suppressed,
    // from the stored reason, which may itself be absent.
    std::optional<std::string> reason;
    // An empty stage means that the run has no SCIP outcome of its own to record, as in both
    // suppressed cases. Failed and unavailable attempts carry the commit in failed_at_sha, the
    // value later compared with the head to decide on suppression.
    Stage stage;
    // A suppressed run reports the stored state here, or "unsupported" if none was stored.
    std::string facts;  // for a syntax-only snapshot
    std::optional<std::string> notice;
  } cases[] = {
      {"SCIP usable",
       {.attempt = attempt("available"), .scip_supported = true, .has_nav = true},
       "indexed",
       std::nullopt,
       registry::ScipStageFields{.state = "available"},
       "available",
       std::nullopt},
      {"SCIP without positions",
       {.attempt = attempt("available"), .scip_supported = true},
       "partial",
       std::nullopt,
       registry::ScipStageFields{.state = "available"},
       "available",
       "warning: s published with symbols but no navigable positions (chunks/mentions empty) — per-file "
       "navigation will return no results. Check that the indexer emits occurrence ranges and that scip is "
       ">= "
       "v0.9.0."},
      {"SCIP without positions: a forced language with no file here",
       {.attempt = attempt("available"), .scip_supported = true, .override_without_files = "python"},
       "partial",
       std::nullopt,
       registry::ScipStageFields{.state = "available"},
       "available",
       "warning: s: no tracked file is python, the SCIP language chosen with --language (kept for later "
       "runs), so SCIP added no navigation data; the syntax baseline and search were published. Index again "
       "with the repository's own --language, or with --no-scip."},
      {"failed attempt outweighs a syntax gap",
       {.attempt = attempt("failed"), .scip_supported = true, .syntax_gap = true},
       "degraded",
       "why it failed",
       registry::ScipStageFields{.state = "failed",
                                 .failure_reason = "why it failed",
                                 .failure_stderr = "full\ntext",
                                 .failed_at_sha = sha},
       "failed",
       "warning: s: SCIP enrichment failed — why it failed. The syntax baseline and search were still "
       "published "
       "(exit-0 degraded)."},
      {"unavailable",
       {.attempt = attempt("unavailable"), .scip_supported = true},
       "degraded",
       "why it unavailable",
       registry::ScipStageFields{.state = "unavailable",
                                 .failure_reason = "why it unavailable",
                                 .failure_stderr = "full\ntext",
                                 .failed_at_sha = sha},
       "unavailable",
       "warning: s: SCIP enrichment unavailable — why it unavailable. The syntax baseline and search were "
       "still "
       "published (exit-0 degraded)."},
      {"suppressed",
       {.suppressed = true,
        .scip_supported = true,
        .had_row = true,
        .stored_scip_state = "failed",
        .stored_failure_reason = "old reason"},
       "degraded",
       "old reason",
       std::nullopt,
       "failed",
       "note: s: SCIP skipped — the previous attempt (failed) failed at this commit (old reason). Syntax and "
       "search were refreshed; force a SCIP retry with: trevik index /work/r --scip"},
      {"suppressed, stored values absent",
       {.suppressed = true, .scip_supported = true, .had_row = true},
       "degraded",
       std::nullopt,
       std::nullopt,
       "unsupported",
       "note: s: SCIP skipped — the previous attempt (None) failed at this commit (None). Syntax and search "
       "were refreshed; force a SCIP retry with: trevik index /work/r --scip"},
      {"switched off with a syntax gap",
       {.scip_enabled = false, .scip_supported = true, .syntax_gap = true},
       "partial",
       std::nullopt,
       registry::ScipStageFields{.state = "disabled"},
       "disabled",
       std::nullopt},
      {"no SCIP language",
       {},
       "indexed",
       std::nullopt,
       registry::ScipStageFields{.state = "unsupported"},
       "unsupported",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Kept in a variable because status_reason takes the status as an input; the reason is checked
    // against the status the code really produced, not the expected one.
    const std::string status = final_status(c.run);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(status_reason(c.run, status), c.reason);
    EXPECT_EQ(scip_stage_record(c.run, sha), c.stage);
    EXPECT_EQ(syntax_only_scip_state(c.run), c.facts);
    // "s" and "/work/r" are the slug and path that reappear in the expected notices, the path
    // inside the suggested retry command.
    EXPECT_EQ(run_notice(c.run, "s", "/work/r"), c.notice);
  }
}

}  // namespace
}  // namespace trevik::tamberlo::detail
