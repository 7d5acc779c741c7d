// The entry of the `trevik` command: removed options, the removed
// environment variable, parsing and the handler call.
#include <stdlib.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <variant>

#include "common/file_io.hpp"
#include "interfaces/configuration.hpp"
#include "jobs/build_lock.hpp"
#include "jobs/job_state.hpp"
#include "cli/cli.hpp"
#include "cli/cli_internal.hpp"
#include "tamberlo/errors.hpp"

namespace trevik::cli {

namespace detail {

// Each hint is pasted after "use " in the error text, so it must start with the replacement option
// and read on from there.
const std::vector<RemovedOption> REMOVED_OPTIONS = {
    {"--search-only", "--no-scip (the syntax baseline is always indexed; SCIP is optional enrichment)"},
    {"--fallback-search-only", "--scip (SCIP failures degrade to exit-0 degraded automatically)"},
    {"--no-fallback-search-only", "--scip (SCIP retries automatically on the next explicit run)"},
};

// Every word is tested, whatever its position, and the first match in command-line order decides
// the message. None means that parsing may go ahead.
std::optional<std::string> removed_option_error(const std::vector<std::string>& argv) {
  for (const auto& word : argv) {
    // Cutting at "=" makes "--search-only=1" compare as "--search-only". Without "=", find gives
    // npos and substr keeps the whole word.
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    for (const auto& removed : REMOVED_OPTIONS)
      if (name == removed.name)
        return "error: " + std::string(removed.name) + " was removed — use " + std::string(removed.hint);
  }
  return std::nullopt;
}

std::vector<std::string> language_choices() {
  std::vector<std::string> choices;
  for (const auto& [language, indexer] : tamberlo::detail::INDEXER_BY_LANGUAGE) choices.push_back(language);
  return choices;  // the map keeps its keys sorted
}

void write_out(std::string_view text) {
  // Cleared first so that an error left by an earlier call is not blamed on this write. If the
  // stream fails without setting errno, EIO is reported.
  errno = 0;
  std::cout << text << std::flush;
  if (!std::cout) throw common::os_error(errno != 0 ? errno : EIO, "standard output");
}

void out_line(std::string_view text) { write_out(std::string(text) + '\n'); }
// Unlike write_out, a failed write to standard error is not checked and raises nothing.
void err_line(std::string_view text) { std::cerr << text << '\n' << std::flush; }
void error_line(std::string_view message) { err_line("error: " + std::string(message)); }

// On false the error line is already written and `slug` keeps its old value. Only
// InvalidValueError is handled here; other exceptions pass to the caller.
bool slug_or_error_line(std::string_view typed, std::string& slug, std::string_view hint) {
  try {
    slug = configuration::repo_slug(typed);
    return true;
  } catch (const configuration::InvalidValueError& e) {
    error_line(std::string(e.what()) + std::string(hint));
    return false;
  }
}

// An empty --slug counts as not given, so the hint still appears.
std::string derived_slug_hint(const ParsedArgs& args) {
  if (args.slug && !args.slug->empty()) return {};
  return " — the slug comes from the folder's name; give one with --slug NAME";
}

std::string path_argument(const ParsedArgs& args) {
  return args.path && !args.path->empty() ? *args.path : ".";
}

// Only an "indexing" row needs a second look, because a run that died leaves that status behind.
// The job state tells the two cases apart.
std::string shown_status(const registry::RegisteredRepo& row) {
  if (row.status != registry::INDEXING_STATUS) return row.status;
  // A launched run is in flight from its launch record on, before it takes
  // the lock; the row's "indexing" may then be an earlier run's leftover.
  const auto job = jobs::job_state(
      row.slug, {.registry_status = row.status, .registry_updated_at = row.last_indexed});
  if (job && (job->state == "running" || job->state == "starting")) return row.status;
  return INTERRUPTED_STATUS;
}

std::string interrupted_note(const std::optional<std::string>& served_commit) {
  if (served_commit && !served_commit->empty())
    return "the last run did not finish; commit " + *served_commit + " is still served";
  return "the last run did not finish; nothing is served yet";
}

// With main language "python" and row language "go" the label is "python (SCIP: go)"; equal or
// unknown row languages give just "python".
std::string language_label(const registry::RegisteredRepo& row) {
  if (!row.main_language || row.main_language->empty()) return row.language;
  if (row.language == registry::UNKNOWN_LANGUAGE || row.language == *row.main_language)
    return *row.main_language;
  return *row.main_language + " (SCIP: " + row.language + ")";
}

}  // namespace detail

int main(const std::vector<std::string>& argv) {
  if (const auto error = detail::removed_option_error(argv)) {
    detail::err_line(*error);
    return 2;
  }
  // Presence alone triggers the note, even with an empty value, and the command carries on.
  if (::getenv(detail::REMOVED_ENV) != nullptr)
    detail::err_line(
        "note: TREVIK_FALLBACK_SEARCH_ONLY is no longer read — use --scip/--no-scip (persisted per repo) "
        "instead");
  auto parsed = parse_args(argv);
  // The handler is called only when parsing did not end in a ParseExit.
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    detail::write_out(exit->out);
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  const ParsedArgs& args = std::get<ParsedArgs>(parsed);
  return args.func(args);
}

}  // namespace trevik::cli
