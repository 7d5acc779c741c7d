// The `trevik` command: its entry `main`, the parsed arguments every
// subcommand handler receives, the argument parser that produces them, and
// the hook through which the dashboard library offers its server.
//
// main() rejects removed options, notes a removed environment variable,
// parses the arguments and runs the handler of the chosen subcommand; the
// handler's result is the exit status. Usage errors give 2 and help gives 0,
// after the parser's text is written. Output lines are flushed as they are
// written, so a reader of a pipe sees each line at once.
//
// Ownership: ParsedArgs is a plain value. The dashboard hook keeps a copy of
// the function it is given for the life of the process.
// Threads: one command per process; main() and the hook are called from the
// main thread only.
// Errors: main() lets every error that a handler does not handle itself pass
// (the `trevik` launcher reports it); common::Interrupted passes too.
// parse_args() never raises for bad input: it returns the exit status and the
// text to show.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace trevik::cli {

struct ParsedArgs;
// A subcommand handler: takes the parsed arguments, returns the exit status
// (0 success, 1 a handled failure).
using Handler = int (*)(const ParsedArgs&);

// One field per option destination. A field the chosen subcommand does not
// define stays at its "no value" default.
struct ParsedArgs {
  std::string command{};
  Handler func = nullptr;
  std::optional<std::string> path{};
  std::optional<std::string> slug{};
  std::optional<std::string> scheme{};
  // Each --semantic-include in command-line order; none when not given.
  std::optional<std::vector<std::string>> semantic_include{};
  std::optional<std::string> language{};
  std::optional<bool> scip{};
  std::optional<bool> semantic{};
  bool offer_semantic = false;
  std::optional<int> port{};
  bool no_open = false;
  double debounce = 5.0;

  bool operator==(const ParsedArgs&) const = default;
};

// What parsing ended with when no handler is to run: the exit status (0 after
// help, 2 after a usage error) and the text for each stream.
struct ParseExit {
  int status = 0;
  std::string out{};
  std::string err{};
  bool operator==(const ParseExit&) const = default;
};

// Parses the arguments (without the program name). Removed options are not
// looked at here (main() rejects them first).
std::variant<ParsedArgs, ParseExit> parse_args(const std::vector<std::string>& argv);

// Runs the command and returns its exit status.
int main(const std::vector<std::string>& argv);

// The dashboard's foreground server: serves until Ctrl-C, then returns.
// `port` none means the configured dashboard port. Raises common::OSError when
// the server cannot be started.
using DashboardServe = std::function<void(std::optional<int> port, bool open_browser)>;
// Called by a program that links the dashboard, before main(); without it
// the dashboard subcommand reports that the dashboard is not part of this
// build.
void set_dashboard_serve(DashboardServe serve);

}  // namespace trevik::cli
