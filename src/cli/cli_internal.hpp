// Internals of the `trevik` command shared by its files and tests: the
// subcommand handlers, the removed-option check and the output helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/registry.hpp"
#include "cli/cli.hpp"

namespace trevik::cli::detail {

int cmd_index(const ParsedArgs& args);
int cmd_list(const ParsedArgs& args);
int cmd_status(const ParsedArgs& args);
int cmd_reindex(const ParsedArgs& args);
int cmd_forget(const ParsedArgs& args);
int cmd_dashboard(const ParsedArgs& args);
int cmd_watch(const ParsedArgs& args);

// The removed options with their replacement hints, in order.
struct RemovedOption {
  std::string_view name;
  std::string_view hint;
};
extern const std::vector<RemovedOption> REMOVED_OPTIONS;
inline constexpr char REMOVED_ENV[] = "TREVIK_FALLBACK_SEARCH_ONLY";

// The error line for the first removed option in `argv` (the text before an
// element's first "=" compared exactly), or none.
std::optional<std::string> removed_option_error(const std::vector<std::string>& argv);

// The SCIP enrichment languages offered by --language, sorted.
std::vector<std::string> language_choices();

// `text` on stdout, flushed at once. A write that fails (a full disk, a
// closed stream) raises common::OSError about "standard output", so that no
// command ends with status 0 after its output was lost.
void write_out(std::string_view text);
// A whole line on stdout / stderr, flushed at once; out_line fails as
// write_out does.
void out_line(std::string_view text);
void err_line(std::string_view text);
// "error: <message>" on stderr.
void error_line(std::string_view message);
// Sets `slug` to the repository slug `typed` names and returns true; when
// `typed` is not a valid slug, writes its error line, `hint` appended, and
// returns false.
bool slug_or_error_line(std::string_view typed, std::string& slug, std::string_view hint = {});
// What to append to a slug error when the slug was derived from the path's
// last folder name: how to name the repository instead. Empty when --slug
// was given.
std::string derived_slug_hint(const ParsedArgs& args);

// The repository folder the path argument names; an empty or missing one
// names the current folder.
std::string path_argument(const ParsedArgs& args);

// The status `list` and `status` show for a row that says "indexing" while
// no run of the slug is in flight.
inline constexpr char INTERRUPTED_STATUS[] = "interrupted";
// The row's status as shown: INTERRUPTED_STATUS for an "indexing" row when
// no run is in flight (none holds the build lock, and no run that an agent or
// the dashboard launched is still starting), else the stored status. The
// dashboard judges a run in flight by the same rule.
std::string shown_status(const registry::RegisteredRepo& row);
// "the last run did not finish; commit <sha> is still served", or "...;
// nothing is served yet" without a commit.
std::string interrupted_note(const std::optional<std::string>& served_commit);
// The main language, with the SCIP language in brackets when it is another
// one ("javascript (SCIP: typescript)"); rows written before the main
// language was recorded show their SCIP language.
std::string language_label(const registry::RegisteredRepo& row);

}  // namespace trevik::cli::detail
