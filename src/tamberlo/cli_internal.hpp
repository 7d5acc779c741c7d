// Internals of the `trevik` command shared by its files and tests: the
// subcommand handlers, the removed-option check and the output helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlo/cli.hpp"

namespace trevik::tamberlo::detail {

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

// A whole line on stdout / stderr, flushed at once.
void out_line(std::string_view text);
void err_line(std::string_view text);
// "error: <message>" on stderr.
void error_line(std::string_view message);
// Sets `slug` to the repository slug `typed` names and returns true; when
// `typed` is not a valid slug, writes its error line and returns false.
bool slug_or_error_line(std::string_view typed, std::string& slug);

}  // namespace trevik::tamberlo::detail
