/*
 * Builds the argument list and environment for one child run of the program, then copies its exit
 * status and both output streams into a value that tests can compare.
 */
#include "cli_run.hpp"

#include "common/process.hpp"
#include "support/paths.hpp"

namespace trevik::tamberlo::testing {

std::string trevik_program() { return (test_support::bin_dir() / "trevik").string(); }

CliResult CliHome::run(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env) const {
  std::vector<std::string> argv{trevik_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  common::RunOptions options;
  options.env = test_support::isolated_git_env();
  options.env["TREVIK_HOME"] = path().string();
  options.env["TREVIK_FALLBACK_SEARCH_ONLY"] = std::nullopt;
  // Applied last, so an entry from the caller replaces any default above, TREVIK_HOME included.
  for (const auto& [name, value] : env) options.env[name] = value;
  options.timeout = std::chrono::seconds(60);
  const common::RunResult result = common::run_process(argv, options);
  return {result.returncode, result.stdout_data, result.stderr_data};
}

}  // namespace trevik::tamberlo::testing
