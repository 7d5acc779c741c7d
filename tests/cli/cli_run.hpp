// Runs the real `trevik` program as a child process with its data directory
// in a temporary folder, for tests that compare what it prints.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/fd.hpp"
#include "common/process.hpp"
#include "support/temp_repo.hpp"

namespace trevik::cli::testing {

struct CliResult {
  int status = 0;
  std::string out{};
  std::string err{};
  bool operator==(const CliResult&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const CliResult& r) {
    return os << "{status " << r.status << ", out \"" << r.out << "\", err \"" << r.err << "\"}";
  }
};

// A temporary data directory (TREVIK_HOME) and the runs of trevik over it.
class CliHome {
 public:
  CliHome() = default;
  const std::filesystem::path& path() const { return home_.path(); }
  std::filesystem::path registry_path() const { return home_.path() / "registry.db"; }
  // Runs `trevik args...` with TREVIK_HOME set to this home, the removed
  // variable unset unless `env` sets it, and `env` laid over the rest.
  CliResult run(const std::vector<std::string>& args,
                const std::map<std::string, std::optional<std::string>>& env = {}) const;
  // The same with another build of the program.
  CliResult run_program(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {}) const;
  // The environment of those runs: the build's program directory first on
  // PATH, the home, the removed variable unset, git isolated, then `env`.
  std::map<std::string, std::optional<std::string>> environment(
      const std::map<std::string, std::optional<std::string>>& env = {}) const;

 private:
  test_support::TempDir home_{"trevik-cli-"};
};

// A trevik running alongside the test, its output streams on pipes.
class RunningCli {
 public:
  RunningCli(const CliHome& home, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env = {});
  ~RunningCli();
  RunningCli(const RunningCli&) = delete;
  RunningCli& operator=(const RunningCli&) = delete;

  // The next line of stdout / stderr within `timeout`; none when none came.
  std::optional<std::string> out_line(std::chrono::milliseconds timeout);
  std::optional<std::string> err_line(std::chrono::milliseconds timeout);
  int pid() const { return child_.pid(); }
  void signal(int number) { child_.send_signal(number); }
  // The exit status within `timeout`; none when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout) { return child_.wait(timeout); }

 private:
  common::ChildProcess child_;
  common::Fd out_;
  common::Fd err_;
};

// Runs trevik with standard input and output on a pseudo-terminal (its
// controlling terminal, echo off) and standard error on a pipe. `answer`
// (when given) is typed once the prompt `prompt` has appeared. Returns what
// the terminal showed (CR LF read as LF) and stderr. With
// `stderr_on_terminal`, standard error is the terminal too (and the returned
// stderr empty). A prompt that never
// comes fails the test.
CliResult run_on_terminal(const CliHome& home, const std::string& program,
                          const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::optional<std::string>& prompt, const std::string& answer,
                          bool stderr_on_terminal = false);

// The program under test.
std::string trevik_program();
// The same program from a build without the semantic index.
std::string trevik_without_semantic();

}  // namespace trevik::cli::testing
